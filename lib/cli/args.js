'use strict';
// Command-line parsing for ostrel-git. Pure: takes the arguments, gives options or a usage error.

const USAGE = `Usage: ostrel-git [OPTION]... [DIR]...
       ostrel-git [OPTION]... --find ROOT [--find ROOT]...
       ostrel-git --watch [OPTION]... [DIR]...
       ostrel-git --version

Prints the branch, short head, dirty count and directory of each git working tree.
With no DIR, reads the current directory. A directory named or found more than once
(spelled differently, or reached through a symbolic link) is read and printed once.

Options:
  --find ROOT, --find=ROOT
                read every working tree found under ROOT instead of DIRs (may
                be repeated; symbolic links are not followed; node_modules and
                pseudo file systems such as /proc and /sys are not entered)
  --paths       list the dirty paths under each directory, indented
  --watch       keep watching: print each directory once, then again whenever
                its state changes, until interrupted (with --find too)
  --json        print one JSON object per directory and line
  --verbose     name on stderr each directory --find could not read or did not
                enter, and each repeated directory left out
  --version     print the version and exit
  -h, --help    print this help and exit
  --            end of options: every later argument is a DIR

Control characters and backslashes in names are shown escaped
(\\\\, \\n, \\t, \\r, \\xHH, \\uHHHH); every escape reads back.

Exit status: 0 if every read succeeded, 1 if any read failed or --find
met a directory whose name is not UTF-8, 2 on wrong usage or when a ROOT
cannot be read; with --watch, 0 when interrupted.
`;

// Gives { options } or { usageError: message }. options: { help, version, json, paths,
// verbose, watch, roots, dirs }, where roots holds the --find arguments and dirs the positional ones.
function parseArgs(argv) {
  const options = { help: false, version: false, json: false, paths: false, verbose: false, watch: false, roots: [], dirs: [] };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') {
      options.dirs.push(...argv.slice(i + 1));
      break;
    }
    // Like getopt-based tools: --help and --version answer at once, ignoring what follows.
    if (arg === '-h' || arg === '--help') return { options: { ...options, help: true } };
    if (arg === '--version') return { options: { ...options, version: true } };
    if (arg === '--json') options.json = true;
    else if (arg === '--paths') options.paths = true;
    else if (arg === '--verbose') options.verbose = true;
    else if (arg === '--watch') options.watch = true;
    else if (arg === '--find') {
      if (i + 1 >= argv.length) return { usageError: 'option --find needs a ROOT' };
      options.roots.push(argv[++i]);
    } else if (arg.startsWith('--find=')) {
      options.roots.push(arg.slice('--find='.length));
    } else if (arg.startsWith('-') && arg !== '-') {
      return { usageError: `unknown option ${arg}` };
    } else options.dirs.push(arg);
  }
  // An empty text names no directory; read, it would only fail with a puzzling message.
  if (options.roots.includes('')) return { usageError: 'empty ROOT given to --find' };
  if (options.dirs.includes('')) return { usageError: 'empty DIR argument: use . for the current directory' };
  if (options.roots.length > 0 && options.dirs.length > 0) {
    return { usageError: '--find cannot be combined with DIR arguments' };
  }
  if (options.roots.length === 0 && options.dirs.length === 0) options.dirs.push('.');
  return { options };
}

module.exports = { parseArgs, USAGE };
