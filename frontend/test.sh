#!/usr/bin/env bash
# Runs the page's tests: the pure modules under node, then the page itself in
# Chromium against a fake program. Screenshots go to build/artifacts/frontend/.
set -euo pipefail
cd "$(dirname "$0")"
node --test test/unit/
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
# Two files at a time, each with a browser of its own: much of a page test's
# time is the page's own waiting.
node --test --test-concurrency=2 --test-timeout=300000 test/page/
