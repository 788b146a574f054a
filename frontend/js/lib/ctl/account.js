// The account as shown: an account view taken into ACC.
import { ACC, emit } from '../store.js';
import { dmy } from '../format.js';

// The day, month and year of an RFC 3339 time as the program writes it.
function createdDay(t) {
  const ms = Date.parse(t || '');
  return isNaN(ms) ? '' : dmy(ms);
}

// takeAccount takes an account view in; the account screen redraws.
export function takeAccount(v) {
  ACC.signedIn = true;
  ACC.mail = v.email || '';
  ACC.via = v.via || '';
  ACC.who = '';
  ACC.staff = v.staff || '';
  ACC.devices = (v.devices || []).map((d) => ({
    id: d.id, name: d.name || '', os: 'Windows', me: !!d.me,
    seen: d.connected ? 'сейчас с ускорением' : 'добавлен ' + createdDay(d.created),
  }));
  emit('account');
}
