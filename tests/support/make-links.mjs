#!/usr/bin/env node
// Makes the folders, files and symbolic links that the link tests read, as the system the tests
// run on makes them: Unix symbolic links here (Wine shows them to Windows programs as links
// through Z:), NTFS symbolic links on Windows (the CI job runs as an administrator).
//   node make-links.mjs DIR ITEM...
// DIR is removed and made anew first. Each ITEM, relative to DIR:
//   PATH/          a folder (with its parents)
//   PATH=TEXT      a file holding TEXT and a newline
//   PATH->TARGET   a symbolic link whose text is TARGET (relative to the link's folder); a
//                  TARGET ending in "/" is a folder link, any other a file link (its target may
//                  be missing)
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [dir, ...items] = process.argv.slice(2);
if (!dir || items.length === 0) {
  console.error('usage: make-links.mjs DIR ITEM...');
  process.exit(2);
}
rmSync(dir, { recursive: true, force: true });
mkdirSync(dir, { recursive: true });
for (const item of items) {
  const link = item.indexOf('->');
  const file = item.indexOf('=');
  if (link > 0) {
    const path = join(dir, item.slice(0, link));
    const target = item.slice(link + 2);
    mkdirSync(dirname(path), { recursive: true });
    const folder = target.endsWith('/');
    symlinkSync(folder ? target.slice(0, -1) : target, path, folder ? 'dir' : 'file');
  } else if (file > 0) {
    const path = join(dir, item.slice(0, file));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, `${item.slice(file + 1)}\n`);
  } else if (item.endsWith('/')) {
    mkdirSync(join(dir, item), { recursive: true });
  } else {
    console.error(`make-links: "${item}" is no folder/, file=text or link->target`);
    process.exit(2);
  }
}
