'use strict';
// Share client against the real capture host on an X11 display kit: waits for build/talvoro-tela-host.
const { test } = require('node:test');

test.skip('share end to end with build/talvoro-tela-host (pending the capture host)', () => {});
