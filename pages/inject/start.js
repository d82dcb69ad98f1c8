// Last in the joined script: every module's constants are set by now.
try {
  install();
} catch (_) { /* whatever was installed before the failure stays */ }
