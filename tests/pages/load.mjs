// Loads modules of pages/ into a fresh V8 context, as the joined script runs them: in strict
// mode, sharing one scope. `globals` stands in for what the browser would give.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const PAGES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'pages');

export function loadModules(files, globals = {}) {
  const context = vm.createContext({ ...globals });
  for (const file of files) {
    vm.runInContext(`'use strict';\n${fs.readFileSync(path.join(PAGES, file), 'utf8')}`, context, { filename: file });
  }
  // The modules' own names (functions, constants), fetched from their shared scope.
  return (...names) => vm.runInContext(`({ ${names.join(', ')} })`, context);
}
