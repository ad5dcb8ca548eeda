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

// Makes each button or link matching the selector ask first: a click
// remembers the button's form (or the link) and opens the dialog; "Yes"
// (data-dialog-yes) closes it and submits that form (or follows the link),
// any data-dialog-close element closes it and forgets it.
function confirmWithDialog(dialogId, selector) {
  var dialog = document.getElementById(dialogId);
  if (!isValid(dialog)) return;
  var pending = null;
  function close() {
    dialog.classList.remove("is-active");
    pending = null;
  }
  document.querySelectorAll(selector).forEach(function (button) {
    button.addEventListener("click", function (e) {
      var link = button.tagName === "A";
      if (link) e.preventDefault();
      pending = link ? button : button.form;
      dialog.classList.add("is-active");
    });
  });
  dialog.querySelectorAll("[data-dialog-close]").forEach(function (el) {
    el.addEventListener("click", close);
  });
  dialog.querySelector("[data-dialog-yes]").addEventListener("click", function () {
    var target = pending;
    close();
    if (!isValid(target)) return;
    if (target.tagName === "A") window.location.href = target.href;
    else target.submit();
  });
}

// Copies the text to the clipboard: through the clipboard interface where the
// page may use it (a secure page, a permission), else through a selected
// temporary text area.
function copyText(text) {
  function copyWithField() {
    var field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.style.position = "absolute";
    field.style.left = "-9999px";
    document.body.appendChild(field);
    field.select();
    try {
      document.execCommand("copy");
    } finally {
      document.body.removeChild(field);
    }
  }
  if (isValid(navigator.clipboard) && isValid(navigator.clipboard.writeText)) {
    navigator.clipboard.writeText(text).catch(copyWithField);
  } else {
    copyWithField();
  }
}

// Each element matching the selector copies its data-copy text when clicked
// and leaves the page where it is.
function copyOnClick(selector) {
  document.querySelectorAll(selector).forEach(function (el) {
    el.addEventListener("click", function (event) {
      event.preventDefault();
      copyText(el.getAttribute("data-copy"));
    });
  });
}

// Each link matching the selector asks for the browser's confirmation with
// its data-confirm text before it is followed.
function confirmLinks(selector) {
  document.querySelectorAll(selector).forEach(function (link) {
    link.addEventListener("click", function (event) {
      if (!window.confirm(link.getAttribute("data-confirm"))) event.preventDefault();
    });
  });
}

// Buttons matching the selector submit their form through the script: the
// clicked button's name and value go into a hidden input beside it (a form
// a script submits carries no button), the button shows it is loading and
// every button of the page is disabled against a second submission.
function submitWithClickedButton(selector) {
  document.querySelectorAll(selector).forEach(function (button) {
    button.addEventListener("click", function (event) {
      event.preventDefault();
      var input = document.createElement("input");
      input.type = "hidden";
      input.name = button.name;
      input.value = button.value;
      button.parentNode.appendChild(input);
      button.classList.add("is-loading");
      document.querySelectorAll("button").forEach(function (b) {
        b.disabled = true;
      });
      button.form.submit();
    });
  });
}
