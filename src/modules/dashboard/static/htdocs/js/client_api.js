// Helpers shared by the dashboard's page scripts.

// False for undefined and null, else true: the pages test elements and
// browser interfaces with it before they use them.
function isValid(value) {
  return value !== undefined && value !== null;
}
