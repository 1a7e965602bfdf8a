'use strict';
// A host that dies while its reads run takes its gits with it, however it is killed:
// SIGTERM, SIGINT and SIGHUP run no exit handlers under Node's default handling, and
// SIGKILL none at all. Only the kernel can end the gits then.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { needs, tempDir, fakeGit, runNode, readLines, killAfter, processState, waitFor } = require('./fixtures.js');

const TIMEOUT = { timeout: 60000 };
const READS = 8;

// Exited, whether or not its new parent has reaped it yet.
const ended = (pid) => [undefined, 'Z'].includes(processState(pid));

describe('a host killed while its reads run', needs('deathWithHost'), () => {
  for (const signal of ['SIGKILL', 'SIGTERM', 'SIGINT', 'SIGHUP']) {
    it(`by ${signal} leaves no git running`, TIMEOUT, async (t) => {
      const out = tempDir(t);
      const gits = path.join(out, 'gits');
      const children = path.join(out, 'children');
      const hostPidFile = path.join(out, 'host');
      // Each git starts a child of its own and waits for it, as git does for its hooks.
      const bin = fakeGit(t, `echo $$ >> '${gits}'\nsleep 30 &\necho $! >> '${children}'\nwait`);
      // Hooks run in the order they were added, so the folder holding the lists is gone by
      // then: the pids are kept here. The gits' children outlive them by design.
      const started = [];
      killAfter(t, () => started);

      const host = runNode(`
        const fs = require('node:fs');
        const { readWorktreeState } = require(process.env.OSTREL_GIT_MODULE);
        for (let i = 0; i < ${READS}; i++) readWorktreeState(${JSON.stringify(out)}, { PATH: ${JSON.stringify(bin)} });
        fs.writeFileSync(${JSON.stringify(hostPidFile)}, String(process.pid));
        setInterval(() => {}, 1000);
      `);
      const running = () =>
        readLines(gits).length === READS && readLines(children).length === READS && readLines(hostPidFile).length === 1;
      const ready = await waitFor(running);
      started.push(...[gits, children, hostPidFile].flatMap(readLines).map(Number));
      assert.ok(ready, `${readLines(gits).length} gits started`);
      process.kill(Number(readLines(hostPidFile)[0]), signal);
      const result = await host;
      assert.equal(result.signal, signal, result.stderr);

      const pids = readLines(gits).map(Number);
      const died = await waitFor(() => pids.every(ended), { timeout: 1000, interval: 10 });
      assert.ok(died, `still running: ${pids.filter((pid) => !ended(pid)).join(' ')}`);
    });
  }
});
