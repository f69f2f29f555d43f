# Sourced by the desktop test runners: what a web view needs to run in a test session.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export LIBGL_ALWAYS_SOFTWARE=1
# CI runs as root inside a container, where WebKit's bubblewrap sandbox cannot start.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export NO_AT_BRIDGE=1
# Sanitizer builds: caches that fontconfig and JavaScriptCore keep for the process's life.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsan.supp:print_suppressions=0"
