// The library manager and first-run setup. Not built yet: the wizard is
// never offered, and its routes say so.

export function shouldShowSetupWizard(_libraries, _route) {
  return false;
}
