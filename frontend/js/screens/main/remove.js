// Taking a program off the main screen's list, with a notice that puts it
// back; the card and its route pop-up both offer it.
import { call } from '../../api.js';
import { toast } from '../../shell/toast.js';
import { escName } from '../../lib/format.js';
import { CX, sync, fail } from '../../lib/ctl/main.js';

export async function remove(id) {
  const rec = { ...(CX.cards[id] || { id, name: id, kind: '' }) };
  let v;
  try {
    v = await call('MainRemove', id);
  } catch (e) {
    fail(e);
    return;
  }
  sync(v, true);
  const el = toast('Убрали с главной: <b>' + escName(rec.name) + '</b> <button class="link" data-act="undo">Вернуть</button>', 4200);
  el.querySelector('[data-act="undo"]').addEventListener('click', async () => {
    try {
      sync(await call('MainAdd', rec.id, rec.name, rec.kind === 'proc' ? rec.exe : ''), true, true);
    } catch (e) {
      fail(e);
    }
  });
}
