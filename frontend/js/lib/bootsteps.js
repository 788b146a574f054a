// The boot run's decisions and texts, apart from the DOM that shows them.
import { nodeName } from './catalog.js';
import { MONTHS_GEN, hm } from './format.js';

export const NO_LINK = 'Нет связи с сервером Velmo. Игры без ускорения запускаются как обычно.';
export const NO_UDP = 'Ни один наш сервер не ответил. Возможно, провайдер или антивирус режет UDP. Отправьте отчёт из настроек, мы разберёмся.';
export const RETRY_S = 15;

// What the update check means for this run: "ok" (nothing to do), "later"
// (already tried in this run of the page) or "install".
export function updateStep(view, tried) {
  if (!view || !view.available) return 'ok';
  return tried ? 'later' : 'install';
}

export function updateOkText(version) {
  return 'обновления: версия ' + version + ', последняя';
}

export function updateLaterText(newVersion) {
  return 'обновления: вышла версия ' + newVersion + ', поставим позже';
}

// The boot-time update's line for one progress answer: {text, status, ok}.
export function updateProgressLine(p, version) {
  const step = p && p.step;
  if (step === 'verify') return { text: 'обновления: версия ' + version + ' скачана, проверяем подпись', status: 'ПОДПИСЬ', ok: false };
  if (step === 'install') return { text: 'обновления: версия ' + version + ' установлена, перезапуск', status: 'OK', ok: true };
  let status = '0%';
  if (step === 'download' && p.total > 0) status = Math.min(99, Math.floor((100 * p.got) / p.total)) + '%';
  return { text: 'обновления: ставим версию ' + version, status, ok: false };
}

export function updateFailedText(version) {
  return 'обновления: версия ' + version + ' не установилась, поставим позже';
}

// The account line: {text, status, warn}.
export function accountLine(view) {
  if (view) return { text: 'аккаунт: ' + view.email, status: 'OK', warn: false };
  return { text: 'аккаунт: нужен вход', status: 'ВХОД', warn: true };
}

// The network line; a view without an answering edge fails the step.
export function networkLine(view) {
  if (!view || !(view.online > 0)) return { fail: true, text: 'сеть: наши серверы не отвечают', msg: NO_UDP };
  let text = 'сеть: входов онлайн ' + view.online;
  const best = view.best && (view.edges || []).find((e) => e.id === view.best);
  if (best) text += ' · ' + nodeName(best.id, best.city) + ' ' + Math.round(best.ms) + ' мс';
  return { fail: false, text, status: 'OK' };
}

export function gamesLine(view) {
  const installed = (view.games || []).filter((g) => g.installed).length;
  let text = 'игры: найдено ' + installed;
  const ls = view.launchers || [];
  if (ls.length) text += ' · ' + ls.map((l) => l.name).join(', ');
  return { text, status: 'OK' };
}

// What follows the boot overlay: "force", "auth" or "ready".
export function afterBoot(update, signedIn) {
  if (update && update.required) return 'force';
  if (!signedIn) return 'auth';
  return 'ready';
}

// The gate's top line from the last network view.
export function gateNetLine(net) {
  if (!net) return 'Серверы Velmo';
  if (!(net.online > 0)) return 'Серверы Velmo не отвечают';
  let text = 'Серверы Velmo онлайн: ' + net.online;
  const best = net.best && (net.edges || []).find((e) => e.id === net.best);
  if (best) text += ' · ' + nodeName(best.id, best.city) + ' ' + Math.round(best.ms) + ' мс';
  return text;
}

// The "updated" notice: given the stored and the current version, whether
// to show it.
export function updatedNotice(stored, version) {
  return stored != null && stored !== '' && stored !== version;
}

// The last-exit toast's markup for a verdict; every outside text escaped by
// the caller's esc. Returns '' for no verdict.
export function lastExitHTML(v, now, gameName, esc) {
  if (!v) return '';
  const at = new Date(v.at);
  const today = new Date(now);
  const sameDay = at.getFullYear() === today.getFullYear() && at.getMonth() === today.getMonth() && at.getDate() === today.getDate();
  const day = sameDay ? 'сегодня' : at.getDate() + ' ' + MONTHS_GEN[at.getMonth()];
  const time = day + ' около ' + hm(at);
  const game = gameName ? ', во время ускорения <bdi>' + esc(gameName) + '</bdi>' : '';
  if (v.kind === 'crash') {
    return '<b>Прошлый раз Velmo закрылся из-за ошибки</b> — ' + time + game + '. Причина записана: отправьте отчёт, и мы её исправим.';
  }
  return '<b>Прошлый раз Velmo закрыли не вы</b> — ' + time + game + '. Его остановила другая программа (например, антивирус) или «Диспетчер задач». Отправьте отчёт — разберёмся.';
}
