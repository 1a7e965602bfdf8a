'use strict';
// Command-line parsing for ostrel-git. Pure: takes the arguments, gives options or a usage error.

const USAGE = `Usage: ostrel-git [OPTION]... [DIR]...
       ostrel-git [OPTION]... --find ROOT [--find ROOT]...

Prints the branch, short head, dirty count and directory of each git working tree.
With no DIR, reads the current directory.

Options:
  --find ROOT   read every working tree found under ROOT (may be repeated;
                symbolic links are not followed, node_modules is skipped)
  --paths       list the dirty paths under each directory, indented
  --json        print one JSON object per directory and line
  -h, --help    print this help and exit

Exit status: 0 if every read succeeded, 1 if any read failed,
2 on wrong usage or when a ROOT cannot be read.
`;

// Gives { options } or { usageError: message }. options: { help, json, paths, roots, dirs },
// where roots holds the --find arguments and dirs the positional ones.
function parseArgs(argv) {
  const options = { help: false, json: false, paths: false, roots: [], dirs: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      options.dirs.push(...argv.slice(i + 1));
      break;
    }
    // Like getopt-based tools: --help answers at once, ignoring whatever follows it.
    if (arg === '-h' || arg === '--help') return { options: { ...options, help: true } };
    if (arg === '--json') options.json = true;
    else if (arg === '--paths') options.paths = true;
    else if (arg === '--find') {
      if (i + 1 >= argv.length) return { usageError: 'option --find needs a ROOT' };
      options.roots.push(argv[++i]);
    } else if (arg.startsWith('--find=')) {
      options.roots.push(arg.slice('--find='.length));
    } else if (arg.startsWith('-') && arg !== '-') {
      return { usageError: `unknown option ${arg}` };
    } else options.dirs.push(arg);
  }
  if (options.roots.some((root) => root === '')) return { usageError: 'option --find needs a ROOT' };
  if (options.roots.length > 0 && options.dirs.length > 0) {
    return { usageError: '--find cannot be combined with DIR arguments' };
  }
  if (options.roots.length === 0 && options.dirs.length === 0) options.dirs.push('.');
  return { options };
}

module.exports = { parseArgs, USAGE };
