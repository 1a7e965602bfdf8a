'use strict';
// Which file systems do not deliver change events for writes made elsewhere.
const fs = require('node:fs/promises');

// statfs magic numbers of network and FUSE file systems: inotify there sees only this
// machine's own writes, or nothing at all.
const REMOTE_TYPES = new Map([
  [0x6969, 'nfs'],
  [0x517b, 'smb'],
  [0xff534d42, 'cifs'],
  [0xfe534d42, 'smb2'],
  [0x65735546, 'fuse'],
  [0x01021997, 'v9fs'],
  [0x00c36400, 'ceph'],
  [0x5346414f, 'afs'],
  [0x73757245, 'coda'],
  [0x564c, 'ncp'],
  [0x01161970, 'gfs2'],
  [0x7461636f, 'ocfs2'],
  [0x0bd00bd0, 'lustre'],
]);

// The name of the remote file system of statfs type `type`, or null for a local one.
function remoteFileSystem(type) {
  // statfs gives f_type signed on some builds: 0xff534d42 comes back negative.
  return REMOTE_TYPES.get(type >>> 0) ?? null;
}

// Resolves with the remote file system's name holding `directory`, or null (also when
// statfs is missing or fails: then events are tried, and a failure falls back later).
async function remoteFileSystemOf(directory) {
  if (typeof fs.statfs !== 'function') return null;
  try {
    return remoteFileSystem((await fs.statfs(directory)).type);
  } catch {
    return null;
  }
}

module.exports = { remoteFileSystem, remoteFileSystemOf };
