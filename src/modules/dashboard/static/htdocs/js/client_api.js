// Helpers shared by the dashboard's page scripts.

// False for undefined and null, else true: the pages test elements and
// browser interfaces with it before they use them.
function isValid(value) {
  return value !== undefined && value !== null;
}

// The tunnel switch of the overview pages: the server flips the tunnel and
// sends the browser back.
function toggleTunState() {
  window.location.href = "/toggle";
}

// Makes each button matching the selector ask first: a click remembers the
// button's form and opens the dialog; "Yes" (data-dialog-yes) closes it and
// submits that form, any data-dialog-close element closes it and forgets it.
function confirmWithDialog(dialogId, selector) {
  var dialog = document.getElementById(dialogId);
  if (!isValid(dialog)) return;
  var pending = null;
  function close() {
    dialog.classList.remove("is-active");
    pending = null;
  }
  document.querySelectorAll(selector).forEach(function (button) {
    button.addEventListener("click", function () {
      pending = button.form;
      dialog.classList.add("is-active");
    });
  });
  dialog.querySelectorAll("[data-dialog-close]").forEach(function (el) {
    el.addEventListener("click", close);
  });
  dialog.querySelector("[data-dialog-yes]").addEventListener("click", function () {
    var form = pending;
    close();
    if (isValid(form)) form.submit();
  });
}
