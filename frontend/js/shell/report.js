// The problem report (or the diagnosis) sent from the settings and from the
// notice of a run that ended badly; the settings' version line names its id.
import { $ } from './dom.js';
import { call } from '../api.js';
import { toast } from './toast.js';
import { L, emit } from '../lib/store.js';
import { esc } from '../lib/format.js';
import { authGone } from '../lib/uierror.js';

// liveReport sends a problem report (or a diagnosis) and tells its id.
export async function liveReport(diagnose, btn) {
  const b = btn || $(diagnose ? '#setDiag' : '#setReport');
  const label = b ? b.textContent : '';
  if (b) {
    b.disabled = true;
    b.textContent = diagnose ? 'Проверяем… до минуты' : 'Отправляем…';
  }
  try {
    const id = String(await call(diagnose ? 'Diagnose' : 'SendReport', ''));
    L.reportId = id;
    emit('report');
    toast('Отчёт отправлен: <b>' + esc(id) + '</b>. Мы уже видим его');
  } catch (e) {
    if (!authGone(e)) toast(esc(e.msg));
  } finally {
    if (b) {
      b.disabled = false;
      b.textContent = label;
    }
  }
}
