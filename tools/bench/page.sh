#!/usr/bin/env bash
# page-frame: the page's animation cost per frame in Chromium, next to an empty frame measured in
# the same run (tools/bench/page.mjs). Nothing to build; ./dev bench installs the npm packages.
set -euo pipefail
node "$(dirname "$0")/page.mjs"
