'use strict';
// The mount points of pseudo file systems, which --find does not enter.
const fs = require('node:fs');

// Kernel interfaces and automounters: they hold no working trees, and walking them is slow
// (/proc repeats a tree for every process), noisy (many entries cannot be read) or has side
// effects (entering an autofs directory mounts a share, possibly over the network).
const PSEUDO_TYPES = new Set([
  'autofs', 'binfmt_misc', 'bpf', 'cgroup', 'cgroup2', 'configfs', 'debugfs', 'devpts',
  'devtmpfs', 'efivarfs', 'fusectl', 'hugetlbfs', 'mqueue', 'nfsd', 'nsfs', 'proc', 'pstore',
  'rpc_pipefs', 'securityfs', 'selinuxfs', 'sysfs', 'tracefs',
]);

// mountinfo writes space, tab, line feed and backslash in a path as \ooo.
const unescape = (text) => text.replace(/\\([0-7]{3})/g, (_, octal) => String.fromCharCode(parseInt(octal, 8)));

// Gives Map(mount point -> file system type) of the pseudo file systems in the text of
// /proc/<pid>/mountinfo. Where mounts are stacked on one point, the last one (on top) counts.
function parsePseudoMounts(mountinfo) {
  const top = new Map();
  for (const line of mountinfo.split('\n')) {
    const fields = line.split(' ');
    // Six fixed fields, optional ones, then "-" and the file system type.
    const separator = fields.indexOf('-', 6);
    if (separator < 0 || separator + 1 >= fields.length) continue;
    top.set(unescape(fields[4]), fields[separator + 1]);
  }
  return new Map([...top].filter(([, type]) => PSEUDO_TYPES.has(type)));
}

// The pseudo mounts of this process's mount namespace, read once. Where there is no
// mountinfo (no /proc, or not Linux), none are known and the walk enters everything.
function readPseudoMounts(file = '/proc/self/mountinfo') {
  try {
    return parsePseudoMounts(fs.readFileSync(file, 'utf8'));
  } catch {
    return new Map();
  }
}

module.exports = { parsePseudoMounts, readPseudoMounts, PSEUDO_TYPES };
