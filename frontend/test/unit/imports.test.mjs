// The page's module graph: screens are views that never import each other,
// the shell and the pure modules never import a screen, only the entry
// imports the screens' registry, and no import cycle exists anywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const JS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../js');

// specifiers gives the module specifiers of a source's static imports and
// re-exports, and of its dynamic imports with a literal name.
export function specifiers(src) {
  const code = src.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const out = [];
  const re = /(?:^|[;\s])(?:import|export)\s*(?:[\w*{}\s,$]+?\s*from\s*)?(['"])([^'"]+)\1|\bimport\s*\(\s*(['"])([^'"]+)\3\s*\)/g;
  for (const m of code.matchAll(re)) out.push(m[2] ?? m[4]);
  return out;
}

function walk(dir, base = dir, acc = []) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) walk(p, base, acc);
    else if (name.endsWith('.js')) acc.push(path.relative(base, p).split(path.sep).join('/'));
  }
  return acc;
}

// graph maps each module (a path under js/) to the modules it imports.
function graph() {
  const g = new Map();
  for (const f of walk(JS)) {
    const deps = specifiers(readFileSync(path.join(JS, f), 'utf8'))
      .filter((s) => s.startsWith('.') || s.startsWith('/js/'))
      .map((s) => (s.startsWith('/js/') ? s.slice(4) : path.posix.normalize(path.posix.join(path.posix.dirname(f), s))));
    g.set(f, deps);
  }
  return g;
}

// A screen is a module directly in screens/ other than the registry; a
// screen's parts live in screens/<screen>/ and belong to it alone.
const REGISTRY = 'screens/index.js';
const screenOf = (f) => {
  const m = /^screens\/([^/]+?)(?:\.js|\/.+)$/.exec(f);
  return m && f !== REGISTRY ? m[1] : null;
};

// problems lists what breaks the rules in a module graph.
export function problems(g) {
  const out = [];
  for (const [f, deps] of g) {
    for (const d of deps) {
      if (!g.has(d)) out.push(`${f}: imports ${d}, which does not exist`);
      if (d === REGISTRY && f !== 'main.js') out.push(`${f}: imports the screens' registry`);
      const own = screenOf(f);
      const theirs = screenOf(d);
      if (theirs && f !== REGISTRY && own !== theirs) out.push(`${f}: imports the screen module ${d}`);
      if (own && own === theirs && f !== `screens/${own}.js` && d === `screens/${own}.js`) out.push(`${f}: a part imports its own screen ${d}`);
    }
  }
  // Cycles, each told once by the module it was found from.
  const state = new Map();
  const stack = [];
  const visit = (f) => {
    state.set(f, 1);
    stack.push(f);
    for (const d of g.get(f) || []) {
      if (!g.has(d)) continue;
      if (state.get(d) === 1) out.push('import cycle: ' + [...stack.slice(stack.indexOf(d)), d].join(' -> '));
      else if (!state.has(d)) visit(d);
    }
    stack.pop();
    state.set(f, 2);
  };
  for (const f of [...g.keys()].sort()) if (!state.has(f)) visit(f);
  return out;
}

test('the page keeps its screens apart and its imports free of cycles', () => {
  const g = graph();
  assert.ok(g.size > 30 && g.has('main.js') && g.has(REGISTRY), 'the modules were found');
  assert.deepEqual(problems(g), []);
});

test('the import rules notice what they are for', () => {
  const G = (o) => new Map(Object.entries(o));
  const cases = [
    ['a screen importing a screen', G({ 'screens/a.js': ['screens/b.js'], 'screens/b.js': [] }), /screens\/a\.js: imports the screen module screens\/b\.js/],
    ['a screen importing another screen\'s part', G({ 'screens/a.js': ['screens/b/x.js'], 'screens/b/x.js': [] }), /imports the screen module screens\/b\/x\.js/],
    ['the shell importing a screen', G({ 'shell/s.js': ['screens/b.js'], 'screens/b.js': [] }), /shell\/s\.js: imports the screen module/],
    ['a screen importing the registry', G({ 'screens/a.js': [REGISTRY], [REGISTRY]: ['screens/a.js'] }), /screens\/a\.js: imports the screens' registry/],
    ['a part importing its own screen', G({ 'screens/a.js': ['screens/a/x.js'], 'screens/a/x.js': ['screens/a.js'] }), /a part imports its own screen/],
    ['a cycle outside the screens', G({ 'lib/a.js': ['lib/b.js'], 'lib/b.js': ['shell/c.js'], 'shell/c.js': ['lib/a.js'] }), /import cycle: lib\/a\.js -> lib\/b\.js -> shell\/c\.js -> lib\/a\.js/],
    ['a missing module', G({ 'lib/a.js': ['lib/gone.js'] }), /does not exist/],
  ];
  for (const [name, g, want] of cases) {
    const got = problems(g);
    assert.ok(got.some((p) => want.test(p)), `${name}: ${JSON.stringify(got)}`);
  }
  const fine = G({
    'main.js': [REGISTRY, 'shell/nav.js'], [REGISTRY]: ['screens/a.js', 'screens/b.js'],
    'screens/a.js': ['screens/a/x.js', 'lib/store.js'], 'screens/a/x.js': ['screens/a/y.js', 'lib/store.js'], 'screens/a/y.js': [],
    'screens/b.js': ['shell/nav.js'], 'shell/nav.js': ['lib/store.js'], 'lib/store.js': [],
  });
  assert.deepEqual(problems(fine), []);
  assert.deepEqual(specifiers("import { a } from './a.js';\nimport './b.js';\nexport { c } from \"../c.js\";\n// import './no.js';\nconst m = await import('/js/d.js');\nimport * as T from './e.js';\nimport {\n  x,\n  y,\n} from './f.js';"),
    ['./a.js', './b.js', '../c.js', '/js/d.js', './e.js', './f.js']);
});
