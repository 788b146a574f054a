#!/usr/bin/env bash
# Runs the page's tests: the pure modules under node, then the page itself in
# Chromium against a fake program. Screenshots go to build/artifacts/frontend/.
set -euo pipefail
cd "$(dirname "$0")"
node --test test/unit/
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
node --test --test-concurrency=1 --test-timeout=300000 test/page/
