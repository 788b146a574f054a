// Toasts: a stack in the window's top centre. The markup is the caller's;
// texts from the program or the user must be escaped (esc) before they are
// put into it.
import { $ } from './dom.js';

export function toast(html, ms = 2800) {
  const box = $('#toasts');
  const el = document.createElement('div');
  el.className = 'toast';
  el.setAttribute('role', 'status');
  el.innerHTML = html;
  let gone = false;
  const leave = () => {
    if (gone) return;
    gone = true;
    el.classList.add('out');
    setTimeout(() => el.remove(), 280);
  };
  el.addEventListener('click', (e) => {
    if (e.target.closest('button')) leave();
  });
  box.append(el);
  setTimeout(leave, ms);
  return el;
}
