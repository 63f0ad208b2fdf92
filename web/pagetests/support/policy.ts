// The page tests serve the bundle under the very policy the desktop sends. The desktop builds that text
// in C++, so it is read from there rather than copied: a change to the app's policy reaches these tests.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const repo = fileURLToPath(new URL('../../../', import.meta.url));

function read(path: string): string {
  return readFileSync(repo + path, 'utf8');
}

/** `inline constexpr std::string_view kName = "value";` constants of the given headers. */
function constants(...headers: string[]): Map<string, string> {
  const found = new Map<string, string>();
  for (const header of headers) {
    for (const m of read(header).matchAll(/constexpr\s+std::string_view\s+(\w+)\s*=\s*"([^"]*)"/g)) {
      found.set(m[1]!, m[2]!);
    }
  }
  return found;
}

/** One source expression: string literals and names joined by "+". */
function evaluate(expression: string, names: Map<string, string>): string {
  return expression
    .split('+')
    .map((term) => {
      const t = term.trim();
      const literal = /^"([^"]*)"$/.exec(t);
      if (literal) return literal[1]!;
      const name = /^(?:std::string\()?(\w+)\)?$/.exec(t)?.[1];
      const value = name === undefined ? undefined : names.get(name);
      if (value === undefined) throw new Error(`policy source ${t} is not understood`);
      return value;
    })
    .join('');
}

/** The Content-Security-Policy header text the desktop serves with index.html. */
export function desktopPolicy(): string {
  const source = read('src/shell/app_config.cpp');
  const body = /std::string content_security_policy\(\) \{([\s\S]*?)\n\}/.exec(source)?.[1];
  if (!body) throw new Error('content_security_policy() not found in src/shell/app_config.cpp');
  const names = constants('src/shell/app_config.hpp', 'src/backend/backend_url.hpp');
  // Local aliases such as `const std::string maker(kMakerDomain);`
  for (const m of body.matchAll(/const std::string (\w+)\((\w+)\);/g)) {
    const value = names.get(m[2]!);
    if (value !== undefined) names.set(m[1]!, value);
  }
  const directives = [...body.matchAll(/\{"([a-z-]+)",\s*\{([^}]*)\}\}/g)].map(([, name, list]) => {
    const sources = list!
      .split(',')
      .map((s) => s.trim())
      .filter((s) => s !== '')
      .map((s) => evaluate(s, names));
    return [name, ...sources].join(' ');
  });
  if (!directives.some((d) => d.startsWith('script-src '))) throw new Error('the policy read has no script-src');
  return directives.join('; ');
}
