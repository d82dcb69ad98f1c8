// Serves the demo room (tests/fixtures/room) on 127.0.0.1 for `make run`.
//   node scripts/demo-room.mjs PORT    prints "listening PORT" once it accepts (PORT 0: any free port)
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import sendFileModule from '../tests/fixtures/send-file.cjs';

const { sendFile } = sendFileModule;

const root = fileURLToPath(new URL('../tests/fixtures/room', import.meta.url));
const server = createServer((req, res) => sendFile(root, new URL(req.url, 'http://x').pathname, res));
server.on('error', (err) => { console.error(String(err)); process.exit(1); });
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => console.log('listening ' + server.address().port));
