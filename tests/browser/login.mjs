// The web login in a real browser: Debian's chromium, headless, driven
// through the login, edit and logout pages served by the lab's Apache.
// Run by the lab test in the client's namespace:
//
//   node login.mjs <login url> <landing url> <artifact dir> <profile dir> <user> <password>
//
// Prints one line per check, "ok <name>" or "fail <name>: <detail>", and
// ends with status 1 when a check failed.  What the daemons saw is checked
// by the lab test afterwards.
import { chromium } from 'playwright-core';

const [loginUrl, landing, artifacts, profile, user, password] = process.argv.slice(2);
const client = '192.0.2.2';
const fw = new URL(loginUrl).hostname;
const loginCookie = `nuvra-${client}-${fw}`;
const httpCookie = `ticket-${client}-${fw}`;
let failed = false;

function check(name, good, detail = '') {
  console.log(good ? `ok ${name}` : `fail ${name}: ${detail}`);
  if (!good) failed = true;
}

async function cookie(context, name) {
  const c = (await context.cookies()).find((k) => k.name === name);
  return c ? c.value : undefined;
}

// Answers the prompts of one login; the last answer's page is the one
// whose address passes the test (by default: any page after it loaded).
async function login(page, answers, last = () => true) {
  for (const [i, answer] of answers.entries()) {
    await page.locator('#input').fill(answer);
    const done = i + 1 < answers.length ? page.waitForNavigation() : page.waitForURL(last);
    await Promise.all([done, page.locator('#input').press('Enter')]);
  }
}

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(15000);
  page.setDefaultNavigationTimeout(15000);

  // Log in: the edit page and the login cookie.
  await page.goto(loginUrl);
  check('login page', (await page.locator('label').innerText()).includes('Enter Username:'));
  await page.screenshot({ path: `${artifacts}/login.png`, fullPage: true });
  await login(page, [user, password]);
  check('edit page', (await page.locator('input[name=telnet]').count()) === 1, await page.content());
  await page.screenshot({ path: `${artifacts}/edit.png`, fullPage: true });
  check('login cookie', Boolean(await cookie(context, loginCookie)));

  // Enable telnet; the edit page comes straight back on a new visit.
  await page.locator('input[name=telnet]').check();
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'OK', exact: true }).click()]);
  check('telnet enabled', await page.locator('input[name=telnet]').isChecked());
  await page.goto(loginUrl);
  check('edit page again', await page.locator('input[name=telnet]').isChecked(), await page.content());

  // Enable the web: an http ticket in its cookie.
  await page.locator('input[name=http]').check();
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'OK', exact: true }).click()]);
  const ticket = await cookie(context, httpCookie);
  check('http ticket', Boolean(ticket));
  console.log(`ticket ${ticket}`);

  // Log out: both cookies emptied.
  await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Logout', exact: true }).click()]);
  check('logged out', (await page.content()).includes(`User ${user} logged out`));
  check('cookies emptied', !(await cookie(context, loginCookie)) && !(await cookie(context, httpCookie)));

  // A target address: after the login the browser lands there, the ticket
  // in front of the address's own query.
  const target = `${landing}/p?x=1`;
  await page.goto(`${loginUrl}?origurl=${encodeURIComponent(target)}`);
  await login(page, [user, password], (u) => u.href.startsWith(landing));
  const sent = await cookie(context, httpCookie);
  check('redirect', page.url() === `${landing}/p?${httpCookie}=${sent}&x=1`, page.url());

  // A wrong password: the failed page with its row.
  await context.clearCookies();
  await page.goto(loginUrl);
  await login(page, [user, `${password}-wrong`]);
  check('failed row', (await page.content()).includes('Login Failed'));

  // A forged address header from the browser changes nothing.
  await page.setExtraHTTPHeaders({ 'X-Client-Address': '203.0.113.9' });
  await page.goto(loginUrl);
  check('forged address', (await page.locator('input[name=srcip]').getAttribute('value')) === client);
  await page.setExtraHTTPHeaders({});

  // Pages elsewhere that post hostile fields: no script of theirs runs on
  // the answer, whatever it is.
  for (const probe of ['history', 'fwip', 'origurl', 'username']) {
    await page.goto(`${landing}/probe-${probe}.html`);
    await page.waitForURL(loginUrl);
    await page.waitForLoadState('load');
    const ran = await page.evaluate(() => window.pwned);
    check(`probe ${probe}`, ran === undefined, String(ran));
  }
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e).replace(/\n/g, ' | '));
} finally {
  await context.close();
}
process.exit(failed ? 1 : 0);
