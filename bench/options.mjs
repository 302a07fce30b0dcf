// The command-line options of the Node benchmarks: `--name value`.
export function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

// An option the benchmark cannot run without: past it, the usage line and exit 2.
export function requiredOption(name, usage) {
  const value = option(name, null);
  if (!value) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return value;
}
