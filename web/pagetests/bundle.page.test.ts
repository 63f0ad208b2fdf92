import { readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { DIST } from './support/server';

// The desktop serves only what is in the bundle, under a policy that refuses inline scripts.
describe('the built bundle', () => {
  it('ships every face of the interface typeface as its own file', () => {
    const fonts = readdirSync(DIST + 'assets')
      .map((name) => /^space-grotesk-(latin|latin-ext|vietnamese)-(\d+)-normal-.*\.(woff2?)$/.exec(name))
      .filter((m) => m !== null)
      .map(([, subset, weight, format]) => `${subset} ${weight} ${format}`)
      .sort();
    const expected = ['latin', 'latin-ext', 'vietnamese']
      .flatMap((subset) => ['400', '500', '600', '700'].flatMap((w) => [`${subset} ${w} woff`, `${subset} ${w} woff2`]))
      .sort();
    expect(fonts).toEqual(expected);
  });

  it('carries the production build of its UI library, as the desktop ships it', () => {
    // A development build mounts every effect twice under strict mode: terminals would attach twice.
    const framework = readdirSync(DIST + 'assets').find((name) => /^framework-.*\.js$/.test(name))!;
    const code = readFileSync(DIST + 'assets/' + framework, 'utf8');
    expect(code).toContain('Minified React error #');
    expect(code).not.toContain('In HTML, %s cannot be a child');
  });

  it('loads its page from files only: main module, preloaded framework module and stylesheet', () => {
    const html = readFileSync(DIST + 'index.html', 'utf8');
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Zentravo<\/title>/);
    expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/index-[^"]+\.js"><\/script>/);
    expect(html).toMatch(/<link rel="modulepreload" crossorigin href="\/assets\/framework-[^"]+\.js">/);
    expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/index-[^"]+\.css">/);
    expect(html).toMatch(/<div id="root"><\/div>/);
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
  });
});
