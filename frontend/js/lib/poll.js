// single wraps an async function so that a call made while an earlier one is
// still pending is dropped: a poll whose answer hangs never stacks up.
export function single(fn) {
  let busy = false;
  const run = async (...args) => {
    if (busy) return undefined;
    busy = true;
    try {
      return await fn(...args);
    } finally {
      busy = false;
    }
  };
  run.busy = () => busy;
  return run;
}
