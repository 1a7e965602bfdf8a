'use strict';
// A single status line on a terminal, for work that may take a while.

// Shows nothing unless `stream` is a terminal and the work outlasts `delayMs`; then redraws the
// latest text every `intervalMs` on one line, cleared again by done(). The timers never keep
// the process alive.
function createProgress(stream, { delayMs = 500, intervalMs = 100 } = {}) {
  if (!stream.isTTY) return { update() {}, done() {} };
  let text = '';
  let drawn = null;
  let interval = null;

  const draw = () => {
    if (text === drawn) return;
    // A line that wraps could no longer be taken back with a carriage return.
    const columns = stream.columns > 1 ? stream.columns - 1 : 79;
    stream.write(`\r\u001b[K${text.slice(0, columns)}`);
    drawn = text;
  };
  const delay = setTimeout(() => {
    draw();
    interval = setInterval(draw, intervalMs);
    interval.unref();
  }, delayMs);
  delay.unref();

  return {
    update(next) {
      text = next;
    },
    done() {
      clearTimeout(delay);
      clearInterval(interval);
      if (drawn !== null) stream.write('\r\u001b[K');
      drawn = null;
      text = '';
    },
  };
}

module.exports = { createProgress };
