// The single sign-on page: counts the three minutes down from the page's
// load and asks the dashboard every two seconds whether the sign-in in the
// other tab has happened.
(function () {
  var limitMs = 3 * 60 * 1000;
  var started = Date.now();
  var token = document.getElementById("ssoBox").dataset.authToken;
  var statusText = document.getElementById("ssoStatus");
  var progress = document.getElementById("ssoProgress");
  var timer = document.getElementById("ssoTimer");
  var timerId = null;
  var checkId = null;

  function show(text, kind) {
    statusText.textContent = text;
    statusText.className = kind ? "has-text-" + kind : "";
  }

  function stop() {
    clearInterval(checkId);
    clearInterval(timerId);
  }

  function tick() {
    var elapsed = Date.now() - started;
    var remaining = Math.max(0, limitMs - elapsed);
    var seconds = Math.floor(remaining / 1000);
    timer.textContent = Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
    progress.value = Math.min(180, Math.floor(elapsed / 1000));
    if (remaining === 0) {
      stop();
      window.location.href = "/config";
    }
  }

  function check() {
    fetch("/config/sso/status", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ authToken: token }),
    })
      .then(function (r) { return r.json(); })
      .then(function (reply) {
        if (reply.status === "success") {
          stop();
          show("Authentication successful!", "success");
          setTimeout(function () { window.location.href = reply.redirect; }, 1000);
        } else if (reply.status === "timeout") {
          stop();
          window.location.href = reply.redirect;
        } else if (reply.status === "error") {
          show("Error: " + reply.message, "danger");
        } else {
          show("Waiting for authentication...");
        }
      })
      .catch(function (err) {
        console.error("Error checking status:", err);
        show("Error checking status", "danger");
      });
  }

  tick();
  check();
  timerId = setInterval(tick, 1000);
  checkId = setInterval(check, 2000);
})();
