// The update views' texts and the download's figures. Pure functions.
import { fmt } from './format.js';

export const DL_SEGS = 24;
const MIB = 1048576;

// noteTag tags a release note by its leading word.
export function noteTag(note) {
  const t = String(note ?? '').trimStart().toLowerCase();
  if (t.startsWith('исправ')) return 'Исправлено';
  if (t.startsWith('сеть')) return 'Сеть';
  return 'Новое';
}

// noteText drops a leading "новое:", "сеть:" or "исправлено:".
export function noteText(note) {
  return String(note ?? '').replace(/^\s*(новое|сеть|исправлено)\s*:\s*/iu, '');
}

export const sizeMB = (mb) => fmt(Number(mb) || 0, 1) + ' МБ';

export function stripTexts(v) {
  const notes = v.notes || [];
  return { title: 'Вышла версия ' + (v.version ?? ''), line: notes.length ? String(notes[0]) : 'Установка займёт около 20 секунд.' };
}

// lit is the number of the bar's segments a progress lights.
export function lit(p) {
  const total = Number(p.total) || 0;
  if (!(total > 0)) return 0;
  return Math.min(DL_SEGS, Math.max(0, Math.round((DL_SEGS * (Number(p.got) || 0)) / total)));
}

export function amount(p) {
  return fmt((Number(p.got) || 0) / MIB, 1) + ' из ' + fmt((Number(p.total) || 0) / MIB, 1) + ' МБ';
}

// speed: the megabytes received between two polls over the seconds between
// them, never below 0.
export function speed(gotBefore, gotNow, ms) {
  const s = ms / 1000;
  const v = s > 0 ? (gotNow - gotBefore) / MIB / s : 0;
  return fmt(Math.max(0, v), 1) + ' МБ/с';
}

// stepLines are the list's lines added when the step changes to step.
export function stepLines(step, version) {
  if (step === 'verify') return ['скачано, проверяем подпись Velmo'];
  if (step === 'install') return ['подпись Velmo: проверена', 'установка: версия ' + version, 'перезапуск'];
  return [];
}
