'use strict';
// The watch layer in this runtime: a change to a watched worktree gives one update with the
// new state, on each backend that loads here.
const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { tempDir, gitEnv, makeRepo } = require('../fixtures.js');
const { watchedGroup } = require('../watch_fixtures.js');
const { loadParcel } = require('../../../lib/watch/parcel_watches.js');

const BACKENDS = [
  { backend: 'fs.watch', options: {} },
  { backend: 'parcel', options: loadParcel() ? {} : { skip: 'needs @parcel/watcher to load' } },
];

describe('watch', () => {
  for (const { backend, options } of BACKENDS) {
    it(`an edit and a new file each give an update (${backend})`, { ...options, timeout: 60000 }, async (t) => {
      const dir = path.join(tempDir(t), 'repo');
      const env = gitEnv(path.dirname(dir));
      makeRepo(dir, env, { 'a.txt': 'a\n' });
      const { group, nextUpdate, started } = watchedGroup(t, { environment: env, backend });
      group.add(dir);
      await started();

      fs.writeFileSync(path.join(dir, 'a.txt'), 'edited\n');
      const edit = await nextUpdate();
      assert.ok(edit, 'no update after the edit');
      assert.equal(edit.directory, dir);
      assert.deepEqual(edit.result.state?.paths, ['a.txt']);

      fs.writeFileSync(path.join(dir, 'new.txt'), 'new\n');
      const added = await nextUpdate();
      assert.ok(added, 'no update after the new file');
      assert.deepEqual(added.result.state?.paths, ['a.txt', 'new.txt']);
      assert.equal(added.previous, edit.result);
      // Here as well as after the test: Deno's test runner runs no after hook of a nested test.
      await group.close();
    });
  }
});
