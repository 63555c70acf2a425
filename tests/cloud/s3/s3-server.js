// The S3-compatible object store of the cloud-mode end-to-end tests: s3rver on 127.0.0.1.
//
//   node s3-server.js --directory DIR --bucket NAME [--bucket NAME ...]
//
// Prints "listening on 127.0.0.1:<port>" once it serves; SIGTERM or SIGINT stops it. Key pair:
// S3RVER / S3RVER (s3rver's default account).
//
// s3rver checks signature-version-2 requests, but for a request signed in the Authorization
// header it puts the query-string expiry into the date line of the string to sign; that value is
// empty for header signatures, so every request signed over its Date: header (the standard form)
// would be refused. This wrapper loads s3rver's authentication module with that one line
// corrected (the Date: header's time when there is no expiry) before s3rver itself.
'use strict';

const fs = require('fs');
const path = require('path');
const Module = require('module');

function loadCorrectedAuthentication() {
  const file = require.resolve('@20minutes/s3rver/lib/middleware/authentication.js');
  const original = 'canonicalRequest.timestamp = request.expires\n';
  const source = fs.readFileSync(file, 'utf8');
  if (!source.includes(original)) throw new Error('s3rver changed: the V2 date line to correct is not in ' + file);
  const corrected = source.replace(original, 'canonicalRequest.timestamp = request.expires || request.time\n');
  const loaded = new Module(file, module);
  loaded.filename = file;
  loaded.paths = Module._nodeModulePaths(path.dirname(file));
  loaded._compile(corrected, file);
  loaded.loaded = true;
  require.cache[file] = loaded;
}

function parseArguments(argv) {
  const options = { directory: '', buckets: [] };
  for (let i = 0; i < argv.length; i += 2) {
    if (argv[i] === '--directory') options.directory = argv[i + 1];
    else if (argv[i] === '--bucket') options.buckets.push({ name: argv[i + 1] });
    else throw new Error('unknown option ' + argv[i]);
  }
  if (!options.directory) throw new Error('--directory is required');
  return options;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  loadCorrectedAuthentication();
  const S3rver = require('@20minutes/s3rver');
  const server = new S3rver({ port: 0, address: '127.0.0.1', directory: options.directory, silent: true,
                              configureBuckets: options.buckets });
  const address = await server.run();
  process.stdout.write('listening on 127.0.0.1:' + address.port + '\n');
  const stop = () => server.close().then(() => process.exit(0), () => process.exit(1));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
