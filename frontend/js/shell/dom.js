// Small DOM helpers. Text from the program or the user goes in as text
// (textContent) or through esc; never as markup.
export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

// h builds an element: h('div', {class: 'x', 'data-k': 'v'}, 'text', child).
export function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v == null) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of kids) {
    if (c == null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function setText(sel, text) {
  const el = typeof sel === 'string' ? $(sel) : sel;
  if (el) el.textContent = text;
}

// Screens' states are read by the keyboard and by navigation.
export const isOpen = (el) => !!el && !el.hidden;

// isolated gives text as nodes in which each outside name it holds (names:
// a program's, a city's) stands in a <bdi> of its own: a name written right
// to left then keeps to itself and does not turn the text around it (a
// figure and its unit) into its own direction.
export function isolated(text, names) {
  const want = [...new Set((names || []).filter((n) => n != null && n !== '').map(String))].sort((a, b) => b.length - a.length);
  const out = [];
  let rest = String(text ?? '');
  while (rest) {
    let at = -1;
    let name = '';
    for (const n of want) {
      const i = rest.indexOf(n);
      if (i >= 0 && (at < 0 || i < at)) {
        at = i;
        name = n;
      }
    }
    if (at < 0) {
      out.push(rest);
      break;
    }
    if (at > 0) out.push(rest.slice(0, at));
    out.push(h('bdi', { text: name }));
    rest = rest.slice(at + name.length);
  }
  return out;
}

// setIsolated puts text into el with its outside names isolated.
export function setIsolated(sel, text, names) {
  const el = typeof sel === 'string' ? $(sel) : sel;
  if (el) el.replaceChildren(...isolated(text, names));
}
