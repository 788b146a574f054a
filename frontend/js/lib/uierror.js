// The program's failures reach the page as the text "code|message".

// liveErr turns a rejection into {code, msg}. The code is the text before the
// first "|" when that bar is not the first character; otherwise the code is
// "error" and the message the whole text.
export function liveErr(e) {
  let text;
  if (e && typeof e === 'object' && 'message' in e) text = String(e.message);
  else text = String(e ?? '');
  const i = text.indexOf('|');
  if (i > 0) return { code: text.slice(0, i), msg: text.slice(i + 1) };
  return { code: 'error', msg: text };
}

// authGone tells a lost sign-in ("unauthorized"): the sign-in gate tells it
// (api.js opens it for every operation), so no message is shown for it.
export const authGone = (f) => !!f && f.code === 'unauthorized';
