// Signs alice in through a site behind the OpenID gate in headless Chromium.
//
//   node oidc_browser.mjs CHROMIUM URL
//
// Opens URL, expects the provider's sign-in form, signs in as alice and waits
// until the browser is back on URL's site; prints {"url","body","cookies"}
// of the page it lands on as JSON, or an error on stderr with exit status 1.
// Every host name under .test resolves to 127.0.0.1 and nothing else resolves,
// so the browser reaches no outside address.
import { chromium } from 'playwright-core';

const [executablePath, start] = process.argv.slice(2);
const site = new URL(start).origin;

const browser = await chromium.launch({
  executablePath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
    '--host-resolver-rules=MAP *.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(start);
  await page.waitForSelector('#username');
  await page.fill('#username', 'alice');
  await page.fill('#password', 'wonderland');
  await Promise.all([page.waitForURL((u) => u.origin === site), page.click('#signin')]);
  const body = await page.evaluate(() => document.body.innerText);
  const cookies = (await context.cookies(site)).map((c) => ({ name: c.name, secure: c.secure, httpOnly: c.httpOnly }));
  console.log(JSON.stringify({ url: page.url(), body, cookies }));
} catch (err) {
  console.error(String(err));
  process.exitCode = 1;
} finally {
  await browser.close();
}
