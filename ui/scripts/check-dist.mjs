// Checks a built interface: the index document loads exactly one script module and
// one stylesheet from assets/, both present, and carries no inline script (the
// shell's `script-src 'self'` policy would block it).
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

const dir = process.argv[2] ?? 'dist';
const html = readFileSync(join(dir, 'index.html'), 'utf8');
const problems = [];

const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
const modules = scripts.filter(([, attrs]) => /type="module"/.test(attrs) && /\bsrc="\/assets\/[^"]+\.js"/.test(attrs));
if (modules.length !== 1 || scripts.length !== 1) problems.push(`expected one script module, found ${scripts.length} script elements`);
for (const [, attrs, body] of scripts) {
  if (!/\bsrc=/.test(attrs) || body.trim() !== '') problems.push('inline script in the index document');
}
if (/\son[a-z]+=/i.test(html)) problems.push('inline event handler attribute in the index document');
const styles = [...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*href="(\/assets\/[^"]+\.css)"/g)];
if (styles.length !== 1) problems.push(`expected one stylesheet, found ${styles.length}`);
if (!/<div id="root"><\/div>/.test(html)) problems.push('no root element');

for (const ref of [...modules.map(([, a]) => /src="([^"]+)"/.exec(a)[1]), ...styles.map((m) => m[1])]) {
  if (!existsSync(join(dir, ref))) problems.push(`missing ${ref}`);
}

if (problems.length > 0) {
  console.error(`check-dist: ${dir}/index.html:\n  ${problems.join('\n  ')}`);
  process.exit(1);
}
console.log(`check-dist: ${dir} has one script module and one stylesheet, no inline script`);
