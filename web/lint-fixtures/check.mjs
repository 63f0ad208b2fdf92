// The guardrails must refuse what they guard against: a broken hook and a misformatted file. The fixtures sit
// outside the linted tree, so this check lints them explicitly with the tree's own configuration.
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
