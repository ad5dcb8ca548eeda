// Drives the dashboard in headless Chromium: one browser for the run, a fresh
// context for each case.
//
//   node dashboard_browser.mjs CHROMIUM BASE_URL PASSWORD CASE...
//
// Prints one JSON line per case, {"case","ok","error"?,...observations}, and
// ends with status 1 when a case failed. Requests to anything but the
// loopback addresses are aborted (the pages' web fonts among them), so the
// checks read text, never icons. Every wait has a bound.
import { chromium } from 'playwright-core';

const [executablePath, base, password, ...names] = process.argv.slice(2);
// What the set-up and security cases type: {"email", "password", "token",
// "region", "edgeHost", "registration", "importJSON", "newPassword",
// "wrongConfirmation"}.
const params = JSON.parse(process.env.DASHBOARD_PARAMS || '{}');
const kTimeout = 20000;

function loopback(url) {
  const host = new URL(url).hostname;
  return host === '127.0.0.1' || host === 'localhost' || host === '[::1]';
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function text(page, selector) {
  return (await page.locator(selector).first().innerText()).trim();
}

// The messages of the page's dialogs, in order; each is dismissed.
function dismissDialogs(page) {
  const messages = [];
  page.on('dialog', (d) => {
    messages.push(d.message());
    d.dismiss().catch(() => {});
  });
  return messages;
}

async function signIn(page) {
  await page.goto(base + '/');
  await page.waitForURL((u) => u.pathname === '/login');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#login')]);
}

const tunSwitch = '#tunSwitch';

// Flips the tunnel switch and waits for the page the server sends back (a
// new document: the old one is marked); returns whether the switch is on.
async function flip(page) {
  await page.evaluate(() => { document.body.dataset.before = 'flip'; });
  await page.click('label[for="tunSwitch"]');
  await page.waitForSelector('body:not([data-before])', { state: 'attached' });
  await page.waitForLoadState('load');
  check(new URL(page.url()).pathname === '/', `the switch led to ${page.url()}`);
  return page.isChecked(tunSwitch);
}

const cases = {
  // A wrong password shows the form again with the notice; the right one
  // opens the overview.
  async password(page) {
    await page.goto(base + '/');
    await page.waitForURL((u) => u.pathname === '/login');
    check((await text(page, 'h1')) === 'Dashboard Login', 'no sign-in heading');
    await page.fill('#password', 'not the password');
    await Promise.all([page.waitForLoadState('load'), page.click('#login')]);
    await page.waitForSelector('#loginError');
    const notice = await text(page, '#loginError');
    check(notice === 'Invalid password', `notice "${notice}"`);
    check(new URL(page.url()).pathname === '/login', `after a wrong password on ${page.url()}`);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#login')]);
    const body = await page.locator('body').innerText();
    check(body.includes('Server Information:'), 'no overview after the right password');
    return { notice };
  },

  // The switch starts the tunnel (the page comes back with it on) and shuts
  // it down again.
  async switch(page) {
    await signIn(page);
    check(!(await page.isChecked(tunSwitch)), 'the switch is on before the click');
    const on = await flip(page);
    const off = !(await flip(page));
    return { on, off };
  },

  // "Remove" asks first: "Cancel" and the close mark post nothing, "Yes"
  // posts the row's form.
  async remove(page) {
    await signIn(page);
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
    });
    const row = page.locator('#httpRules tr', { hasText: 'keep.example' });
    const dialog = page.locator('#admin-remove-http-dialog');
    for (const closer of ['button:has-text("Cancel")', 'button.delete']) {
      await row.locator('button:has-text("Remove")').click();
      await dialog.locator('.modal-card-title:has-text("Remove HTTP Rule")').waitFor({ state: 'visible' });
      await dialog.locator(closer).click();
      await dialog.waitFor({ state: 'hidden' });
    }
    check(posts.length === 0, `posted before "Yes": ${JSON.stringify(posts)}`);
    await row.locator('button:has-text("Remove")').click();
    await dialog.waitFor({ state: 'visible' });
    const question = await text(page, '#admin-remove-http-dialog .modal-card-body');
    await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/tunnel/http/delete'),
      dialog.locator('button:has-text("Yes")').click(),
    ]);
    return { posts, question };
  },

  // A domain written with markup shows as the text it is.
  async markup(page) {
    const dialogs = dismissDialogs(page);
    await signIn(page);
    const cells = await page.locator('#httpRules .rule-domain').allInnerTexts();
    const elements = await page.locator('#httpRules tbody b, #httpRules tbody img, #httpRules tbody script').count();
    const pwned = await page.evaluate(() => window.pwned === true);
    return { cells, elements, pwned, dialogs };
  },

  // The rule editor: only the sections of the chosen upstream, TLS option
  // and sign-in method show; "Add Rule" numbers a row one past those
  // present, "Remove" takes one out and brings the empty-row text back; a
  // stored title with markup is the text it is.
  async httpEdit(page) {
    await signIn(page);
    await page.goto(base + '/tunnel/http/update/' + encodeURIComponent('edit.example'));
    const shown = async () => page.evaluate(() => {
      const out = [];
      document.querySelectorAll('[data-upstream], [data-tls], [data-auth]').forEach((el) => {
        if (el.offsetParent !== null) out.push(el.dataset.upstream || el.dataset.tls || el.dataset.auth);
      });
      return out;
    });
    const sections = { stored: await shown() };
    await page.selectOption('#upstream', 'manual');
    await page.selectOption('#tls_option', 'custom_cert');
    await page.selectOption('#auth_method', 'openid');
    sections.chosen = await shown();
    await page.selectOption('#upstream', 'helloworld');
    await page.selectOption('#tls_option', 'server_tls');
    await page.selectOption('#auth_method', 'none');
    sections.none = await shown();
    const title = await page.inputValue('#siteTitle');
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#fwRules tbody tr')).map((tr) => {
      const seq = tr.querySelector('input[name^="sequence_"]');
      return seq ? seq.name + '=' + seq.value : tr.innerText.trim();
    }));
    const firewall = { stored: await rows() };
    await page.click('#fwAddRule');
    firewall.added = await rows();
    await page.locator('#fwRules tbody tr').first().locator('button:has-text("Remove")').click();
    await page.click('#fwAddRule');
    firewall.removedThenAdded = await rows();
    for (let n = await page.locator('#fwRules tbody tr.fw-row').count(); n > 0; n--) {
      await page.locator('#fwRules tbody tr.fw-row').first().locator('button:has-text("Remove")').click();
    }
    firewall.empty = await rows();
    await page.click('#fwAddRule');
    firewall.first = await rows();
    const markup = await page.locator('#httpEdit b, #httpEdit img').count();
    const pwned = await page.evaluate(() => window.pwned === true);
    return { sections, title, firewall, markup, pwned };
  },

  // The TCP edit page's firewall rows: the stored ones, a row added and
  // filled, then "Update" posts them with the destination.
  async tcpEdit(page) {
    await signIn(page);
    await page.goto(base + '/tunnel/tcp/update/' + params.editPort);
    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#fwRules tbody tr.fw-row')).map((tr) =>
      tr.querySelector('input[name^="sequence_"]').name + '=' + tr.querySelector('input[name^="network_"]').value));
    const stored = await rows();
    await page.click('#fwAddRule');
    await page.fill('input[name="network_2"]', '192.168.0.0/16');
    await page.selectOption('select[name="action_2"]', 'drop');
    const added = await rows();
    await page.fill('#destination', '127.0.0.1');
    await page.fill('#destPort', '2222');
    await Promise.all([page.waitForURL((u) => u.pathname === '/tcp'), page.click('button[value="Update"]')]);
    return { stored, added };
  },

  // "Release" on the TCP overview and "Remove" on the port-mapping list ask
  // first: "Cancel" and the close mark post nothing, "Yes" posts the row's
  // form.
  async portDialogs(page) {
    await signIn(page);
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData() });
    });
    const dialogs = [
      { path: '/tcp', table: '#portRules', row: params.releasePort, button: 'Release',
        dialog: 'admin-tun-release-port-dialog', title: 'Release Port', action: '/tunnel/tcp/release' },
      { path: '/portmap', table: '#portMaps', row: params.listenPort, button: 'Remove',
        dialog: 'admin-remove-portmap-dialog', title: 'Remove Port-Mapping', action: '/portmap/remove' },
    ];
    const seen = {};
    for (const d of dialogs) {
      await page.goto(base + d.path);
      const row = page.locator(d.table + ' tr', { hasText: d.row });
      const dialog = page.locator('#' + d.dialog);
      for (const closer of ['button:has-text("Cancel")', 'button.delete']) {
        await row.locator(`button:has-text("${d.button}")`).click();
        await dialog.locator(`.modal-card-title:has-text("${d.title}")`).waitFor({ state: 'visible' });
        await dialog.locator(closer).click();
        await dialog.waitFor({ state: 'hidden' });
      }
      const beforeYes = posts.length;
      await row.locator(`button:has-text("${d.button}")`).click();
      await dialog.waitFor({ state: 'visible' });
      const question = await text(page, '#' + d.dialog + ' .modal-card-body');
      await Promise.all([
        page.waitForNavigation(),
        page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === d.action),
        dialog.locator('button:has-text("Yes")').click(),
      ]);
      seen[d.path] = { beforeYes, question };
    }
    return { posts, seen };
  },

  // "Save Assignment" posts the row's form with "action" and the chosen
  // tunnel, every button disabled meanwhile.
  async subdomainSave(page) {
    await signIn(page);
    await page.goto(base + '/subdomains');
    const row = page.locator('#subdomains tbody tr').first();
    await row.locator('select[name="tunnel"]').selectOption({ label: 'calm-heron.quarrytide.net' });
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/subdomains/edit'),
      row.locator('button[title="Save Assignment"]').click(),
    ]);
    await page.waitForURL((u) => u.pathname === '/subdomains');
    return { body: request.postData() };
  },

  // The copy icon puts the full name on the clipboard and stays on the page.
  async copy(page) {
    await signIn(page);
    await page.goto(base + '/subdomains');
    await page.locator('#subdomains [data-copy]').first().click();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    return { copied, path: new URL(page.url()).pathname + new URL(page.url()).hash };
  },

  // The custom domain's Delete link asks first: dismissing sends nothing,
  // accepting follows the link.
  async deleteConfirm(page) {
    await signIn(page);
    await page.goto(base + '/domains');
    const deletes = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/domains/delete') deletes.push(r.url());
    });
    const questions = [];
    let accept = false;
    page.on('dialog', (d) => {
      questions.push(d.message());
      (accept ? d.accept() : d.dismiss()).catch(() => {});
    });
    const link = page.locator('#customDomains a:has-text("Delete")').first();
    await link.click();
    await page.waitForTimeout(500);
    const afterCancel = deletes.length;
    accept = true;
    await Promise.all([
      page.waitForRequest((r) => new URL(r.url()).pathname === '/domains/delete'),
      link.click(),
    ]);
    return { questions, afterCancel, deleted: new URL(deletes[deletes.length - 1]).search };
  },

  // The security page's scripts: "Generate Token" fills the token field and
  // posts nothing; "Clear Password" asks first; the confirmation must equal
  // the password, whatever characters it holds (params "newPassword" and
  // "wrongConfirmation").
  async securityScripts(page) {
    await signIn(page);
    await page.goto(base + '/security');
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST') posts.push(r.postData());
    });
    const questions = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      d.dismiss().catch(() => {});
    });
    await page.click('#generateToken');
    const token = await page.inputValue('#newAPIToken');
    await page.click('#clearPassword');
    await page.waitForTimeout(300);
    await page.fill('#password', params.newPassword);
    await page.fill('#confirmPassword', params.wrongConfirmation);
    await page.click('#setPassword');
    await page.waitForTimeout(500);
    const refused = {
      posts: posts.length,
      pattern: await page.getAttribute('#confirmPassword', 'pattern'),
      mismatch: await page.evaluate(() => document.getElementById('confirmPassword').validity.patternMismatch),
    };
    await page.fill('#confirmPassword', params.newPassword);
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/security'),
      page.click('#setPassword'),
    ]);
    return { token, questions, refused, body: request.postData() };
  },

  // The settings page: a monitor's checkbox enables its selects, and the
  // disabled ones are not posted; "Terminate" opens its dialog, whose
  // "Cancel" stays on the page.
  async settingsPage(page) {
    await signIn(page);
    await page.goto(base + '/settings');
    const disabled = () => page.evaluate(() => ['netmonInterval', 'uptimeInterval', 'maxUptimeFailures']
      .map((id) => document.getElementById(id).disabled));
    const before = await disabled();
    await page.click('#uptimeToggle');
    await page.click('#netmonToggle');
    const after = await disabled();
    const dialog = page.locator('#admin-terminate-tun-dialog');
    await page.click('#terminateTunnel');
    await dialog.waitFor({ state: 'visible' });
    const question = await text(page, '#admin-terminate-tun-dialog .modal-card-body');
    await dialog.locator('button:has-text("Cancel")').click();
    await dialog.waitFor({ state: 'hidden' });
    await page.waitForTimeout(300);
    const path = new URL(page.url()).pathname;
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && new URL(r.url()).pathname === '/settings'),
      page.click('#saveSettings'),
    ]);
    await page.waitForURL((u) => u.pathname === '/settings');
    return { before, after, question, path, body: request.postData() };
  },

  // The set-up roads of a first run, in the order a test runs them: each
  // reports the paths its pages were on.

  // Login, region, protection, then the sign-in the new password asks for.
  async wizardLogin(page) {
    const paths = [];
    await page.goto(base + '/');
    await page.waitForURL((u) => u.pathname === '/config/');
    await page.fill('#email', params.email);
    await page.fill('#password', params.password);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/region'), page.click('#loginButton')]);
    paths.push(new URL(page.url()).pathname);
    const regions = await page.locator('#region option').allInnerTexts();
    await page.selectOption('#region', params.region);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/auth'), page.click('#joinServer')]);
    paths.push(new URL(page.url()).pathname);
    await page.fill('#password', params.dashPassword);
    await Promise.all([page.waitForURL((u) => u.pathname === '/login'), page.click('#configureAuth')]);
    paths.push(new URL(page.url()).pathname);
    await page.fill('#password', params.dashPassword);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#login')]);
    const body = await page.locator('body').innerText();
    return { paths, regions, overview: body.includes('Server Information:') };
  },

  // Signs in when the dashboard asks, then "/terminate": the setup form.
  async terminate(page) {
    await page.goto(base + '/');
    if (new URL(page.url()).pathname === '/login') {
      await page.fill('#password', params.dashPassword);
      await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#login')]);
    }
    await page.goto(base + '/terminate');
    await page.waitForURL((u) => u.pathname === '/config/');
    return { path: new URL(page.url()).pathname, heading: await text(page, 'h1') };
  },

  // "Configure with SSO": the page polls until the sign-in in the other tab
  // is done, then goes to the region page; "Skip" on the protection page.
  async wizardSSO(page) {
    await page.goto(base + '/config/');
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/sso'), page.click('#ssoButton')]);
    const link = await page.getAttribute('#ssoLink', 'href');
    const statuses = new Set();
    const started = Date.now();
    while (new URL(page.url()).pathname === '/config/sso' && Date.now() - started < kTimeout) {
      try {
        statuses.add(await text(page, '#ssoStatus'));
      } catch (e) {
        // the page went on meanwhile
      }
      await page.waitForTimeout(200);
    }
    await page.waitForURL((u) => u.pathname === '/config/region');
    await page.selectOption('#region', params.region);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/auth'), page.click('#joinServer')]);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#skipAuth')]);
    return { link, statuses: [...statuses], path: new URL(page.url()).pathname };
  },

  // An auth token: the protection page next, whatever the service says.
  async wizardTokenRegion(page) {
    await page.goto(base + '/config/');
    await page.click('#configTabs li[data-tab="token"]');
    await page.fill('#token', params.token);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/auth'), page.click('#tokenButton')]);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#skipAuth')]);
    const body = await page.locator('body').innerText();
    return { overview: body.includes('Server Information:') };
  },

  // A token whose service names no region: after the password and the
  // sign-in the setup form shows again (the configuration is incomplete).
  async wizardTokenNoRegion(page) {
    await page.goto(base + '/config/');
    await page.click('#configTabs li[data-tab="token"]');
    await page.fill('#token', params.token);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/auth'), page.click('#tokenButton')]);
    await page.fill('#password', params.dashPassword);
    await Promise.all([page.waitForURL((u) => u.pathname === '/login'), page.click('#configureAuth')]);
    await page.fill('#password', params.dashPassword);
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/'), page.click('#login')]);
    return { path: new URL(page.url()).pathname, heading: await text(page, 'h1') };
  },

  // Importing "X.JSON" after signing in; the label shows the file's name.
  async wizardImport(page) {
    await page.goto(base + '/login');
    await page.fill('#password', params.dashPassword);
    await Promise.all([page.waitForURL((u) => u.pathname !== '/login'), page.click('#login')]);
    await page.goto(base + '/config/');
    await page.click('#configTabs li[data-tab="import"]');
    await page.setInputFiles('#import', { name: 'X.JSON', mimeType: 'application/json',
      buffer: Buffer.from(params.importJSON) });
    const label = await text(page, '#importName');
    await Promise.all([page.waitForURL((u) => u.pathname === '/config/auth'), page.click('#importButton')]);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#skipAuth')]);
    return { label, path: new URL(page.url()).pathname };
  },

  // Registration with a self-hosted server: the overview follows.
  async wizardSelfHosted(page) {
    await page.goto(base + '/config/');
    await page.click('#configTabs li[data-tab="self-hosted"]');
    check(await page.isVisible('#hostname'), 'the self-hosted panel did not open');
    check(!(await page.isVisible('#email')), 'the login panel stayed open');
    await page.fill('#hostname', params.edgeHost);
    await page.fill('#registrationToken', params.registration);
    await Promise.all([page.waitForURL((u) => u.pathname === '/'), page.click('#registerButton')]);
    const body = await page.locator('body').innerText();
    return { overview: body.includes('Server Information:') };
  },

  // The inspector: three captures made before the page and a fourth while
  // it is open, newest first; the filter by tuple; a row's request and
  // response shown as text; a second page adds nothing to the first; Reset.
  async inspector(page) {
    const dialogs = dismissDialogs(page);
    await signIn(page);
    await page.goto(base + '/inspector');
    const rowCount = (n) => page.waitForFunction((n) => document.querySelectorAll('#inspectorRows tr').length === n, n);
    await rowCount(4);
    const lines = await page.locator('#inspectorRows tr code').allInnerTexts();
    const rowTuples = await page.locator('#inspectorRows tr strong').allInnerTexts();
    const options = await page.locator('#filter option').allInnerTexts();
    await page.selectOption('#filter', 'tcp:b.test:80');
    const filtered = await page.locator('#inspectorRows tr code').allInnerTexts();
    await page.selectOption('#filter', '');
    const unfiltered = await page.locator('#inspectorRows tr code').allInnerTexts();

    const blocks = async (path) => {
      await page.evaluate(() => {
        document.getElementById('requestText').textContent = '';
        document.getElementById('responseText').textContent = '';
      });
      await page.locator('#inspectorRows tr', { hasText: path }).locator('a').click();
      await page.waitForFunction(() => document.getElementById('requestText').textContent !== '' &&
        document.getElementById('responseText').textContent !== '');
      return page.evaluate(() => ({
        request: document.getElementById('requestText').textContent,
        response: document.getElementById('responseText').textContent,
        highlighted: Array.from(document.querySelectorAll('#inspectorRows tr'))
          .filter((tr) => tr.style.backgroundColor !== '').map((tr) => tr.querySelector('code').textContent),
      }));
    };
    const markup = await blocks('/<b>x</b>');
    const png = await blocks('/logo.png');
    const elements = await page.locator('#inspectorRows b, #requestText *, #responseText *, #filter b').count();
    const pwned = await page.evaluate(() => window.pwned === true);

    // A second page of the same visitor: its own rows, none added here.
    const other = await page.context().newPage();
    await other.goto(base + '/inspector');
    await other.waitForFunction(() => document.querySelectorAll('#inspectorRows tr').length === 4);
    const otherRows = await other.locator('#inspectorRows tr').count();
    await other.close();
    await page.waitForTimeout(500);
    const afterSecondPage = await page.locator('#inspectorRows tr').count();

    await page.click('#resetInspector');
    await page.locator('#reset-inspector-dialog').waitFor({ state: 'visible' });
    await Promise.all([page.waitForNavigation(), page.locator('#reset-inspector-dialog button:has-text("Yes")').click()]);
    await page.waitForTimeout(500);
    const afterReset = await page.locator('#inspectorRows tr').count();
    return { lines, rowTuples, options, filtered, unfiltered, markup, png, elements, pwned, otherRows, afterSecondPage,
      afterReset, path: new URL(page.url()).pathname, dialogs };
  },

  // A first run: "/" leads to the set-up pages.
  async setup(page) {
    const response = await page.goto(base + '/');
    const body = await page.locator('body').innerText();
    return { path: new URL(page.url()).pathname, status: response.status(), body };
  },
};

const browser = await chromium.launch({
  executablePath,
  headless: true,
  timeout: kTimeout,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP *.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
});
let failed = false;
try {
  for (const name of names) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    if (name === 'copy') await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
    await context.route('**/*', (route) => (loopback(route.request().url()) ? route.continue() : route.abort()));
    const page = await context.newPage();
    page.setDefaultTimeout(kTimeout);
    page.setDefaultNavigationTimeout(kTimeout);
    try {
      check(name in cases, `no case "${name}"`);
      const seen = await cases[name](page);
      console.log(JSON.stringify({ case: name, ok: true, ...seen }));
    } catch (err) {
      failed = true;
      console.log(JSON.stringify({ case: name, ok: false, error: String(err), url: page.url() }));
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
}
process.exitCode = failed ? 1 : 0;
