'use strict';
// A count of things allowed at once, shared by whoever holds the object; the others wait
// their turn in the order they came.

class Slots {
  constructor(size) {
    this.size = size;
    this.busy = 0;
    this.waiting = [];
  }

  // Runs `task()` once a slot is free and resolves or rejects as it does; the slot is free
  // again when it settles.
  async run(task) {
    if (this.busy >= this.size) await new Promise((resolve) => this.waiting.push(resolve));
    else this.busy++;
    try {
      return await task();
    } finally {
      // The slot passes to the next in line, still counted as busy.
      const next = this.waiting.shift();
      if (next) next();
      else this.busy--;
    }
  }
}

module.exports = { Slots };
