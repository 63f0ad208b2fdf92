// The guardrails must refuse what they guard against: a broken hook, a raw palette colour and a misformatted
// file. The fixtures sit outside the linted tree, so this check lints them explicitly with the tree's own
// configuration.
import { readFile } from 'node:fs/promises';
import { ESLint } from 'eslint';
import * as prettier from 'prettier';

const root = new URL('..', import.meta.url).pathname;
const failures = [];

const eslint = new ESLint({ cwd: root, ignore: false });
const [report] = await eslint.lintFiles(['lint-fixtures/brokenHooks.tsx']);
const fired = new Set(report.messages.map((message) => message.ruleId));
for (const rule of ['react-hooks/exhaustive-deps', 'react-hooks/rules-of-hooks']) {
  if (!fired.has(rule)) failures.push(`eslint did not report ${rule} in lint-fixtures/brokenHooks.tsx`);
}
if (report.errorCount === 0) failures.push('eslint reported no error in lint-fixtures/brokenHooks.tsx');

// Exactly these: a refusal missing is a colour let through, one too many a role mistaken for a colour.
const RAW = ['bg-amber-500/10', 'bg-emerald-400', 'hover:border-white/[0.16]', 'md:bg-[#1c1f28]', 'text-white'];
const [palette] = await eslint.lintFiles(['lint-fixtures/rawPalette.tsx']);
const refused = palette.messages
  .filter((message) => message.ruleId === 'local/no-raw-palette')
  .map((message) => /'([^']+)'/.exec(message.message)?.[1])
  .sort();
if (JSON.stringify(refused) !== JSON.stringify(RAW)) {
  failures.push(
    `eslint refused ${JSON.stringify(refused)} in lint-fixtures/rawPalette.tsx, not ${JSON.stringify(RAW)}`,
  );
}

const misformatted = new URL('misformatted.ts', import.meta.url).pathname;
const options = await prettier.resolveConfig(misformatted);
const source = await readFile(misformatted, 'utf8');
if (await prettier.check(source, { ...options, filepath: misformatted })) {
  failures.push('prettier accepted lint-fixtures/misformatted.ts');
}

if (failures.length > 0) {
  for (const failure of failures) console.error(`[lint fixtures] ${failure}`);
  process.exit(1);
}
console.log('[lint fixtures] eslint and prettier refuse the broken fixtures');
