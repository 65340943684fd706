// The setup page for every user, in Chromium against the stub bridge: an axe-core audit of every
// state, what screen readers are told, the keyboard paths, reduced motion, forced colours, and a
// layout that keeps the buttons in the window whatever the message and the zoom.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import {
  INSTALL_INFO, answer, callsOf, emit, launchBrowser, openPage, readCanvasPixels, settle, snapshot,
  waitForCalls,
} from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const USER_DIR = 'C:\\Users\\anna\\AppData\\Local\\Lumeno';
const GAMES_DIR = 'D:\\Games\\Lumeno';
// The longest messages the native side sends: a system message with its code, a long path in it.
const LONG_SYSTEM = 'Не удалось создать папку D:\\Games\\Очень длинное имя папки для игр и программ\\' +
  'Lumeno\\resources\\nebula\\.lumeno-staging-0123456789abcdef: Процесс не может получить доступ к файлу, ' +
  'так как этот файл занят другим процессом. Закройте все копии Lumeno и повторите попытку (os error 32)';
const LONG_MESSAGE = Array(4).fill(LONG_SYSTEM).join(' · ');

function updateInfo(fields) {
  return { version: '0.2.10', update: true, restart: false, locations: [], target: null, ...fields };
}

// Each state of the page and the steps that lead there from a fresh page; `message` replaces the
// failure text of the states that show one.
const STATES = {
  async loading() {},
  async 'fetch failed'(page, message = 'Windows не вернула LocalAppData') {
    await answer(page, 'fetch_latest_info', { err: message });
  },
  async ready(page) {
    await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
  },
  async installing(page) {
    await STATES.ready(page);
    await page.click('#install-btn');
    await waitForCalls(page, 'run_install', 1);
    await emit(page, { pct: 42, text: 'Загрузка v0.2.10 · 4.2 МБ' });
  },
  async done(page) {
    await STATES.installing(page);
    await answer(page, 'run_install', { ok: null });
  },
  async error(page, message = 'Сервер ответил 404') {
    await STATES.installing(page);
    await answer(page, 'run_install', { err: message });
  },
  async chooser(page) {
    await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR, GAMES_DIR] }) });
    await page.selectOption('#known-dirs', ':other');
  },
  async 'chooser with error'(page, message = 'В выбранной папке нет установленного lumeno.exe') {
    await STATES.chooser(page);
    await page.fill('#target-dir', 'E:\\Portable\\Lumeno');
    await page.click('#install-btn');
    await waitForCalls(page, 'run_install', 1);
    await answer(page, 'run_install', { err: message });
  },
  async update(page) {
    await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR], target: USER_DIR }) });
    await waitForCalls(page, 'run_install', 1);
    await emit(page, { pct: 90, text: 'Установка файлов Lumeno…' });
  },
  async restart(page, message = 'Не найден файл (os error 2)') {
    await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR], target: USER_DIR, restart: true }) });
    await waitForCalls(page, 'run_install', 1);
    await answer(page, 'run_install', { ok: null });
    await waitForCalls(page, 'launch_installed_app', 1);
    await answer(page, 'launch_installed_app', { err: message });
  },
};

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function inState(name, body, { opts = {}, message } = {}) {
  const page = await openPage(browser, opts);
  try {
    await waitForCalls(page, 'fetch_latest_info', 1);
    await STATES[name](page, message);
    await settle(page);
    await body(page);
    assert.deepEqual(page.pageErrors, [], 'the page threw');
  } finally {
    await page.close();
  }
}

// A change of the window's size reaches the page with the next rendering update.
const rendered = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const active = (page) => page.evaluate(() => document.activeElement.id || document.activeElement.className ||
  document.activeElement.tagName);

// WCAG relative luminance and contrast of two "rgb(r, g, b)" colours.
function luminance(rgb) {
  const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('audit', () => {
  for (const name of Object.keys(STATES)) {
    it(`axe-core finds no violation: ${name}`, async () => {
      await inState(name, async (page) => {
        await page.addScriptTag({ path: axePath });
        const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
        const violations = result.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target).join(', ')})`);
        assert.deepEqual(violations, []);
        assert.ok(result.passes.length > 10, `axe checked only ${result.passes.length} rules`);
      });
    });
  }
});

describe('screen readers', () => {
  // What assistive technology reads: the bar's role and values, the live regions, the pills.
  const spoken = (page) => page.evaluate(() => {
    const bar = document.querySelector('[role=progressbar]');
    const text = document.getElementById('progress-text');
    const pills = document.getElementById('ver-pill').parentElement;
    return {
      bar: [bar.getAttribute('aria-label'), bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax'),
        bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuetext')],
      barHolds: bar.contains(document.getElementById('progress-fill')),
      live: text.getAttribute('aria-live'),
      alert: document.querySelector('[role=alert]').textContent,
      pills: [pills.getAttribute('role'), pills.getAttribute('aria-label'), pills.contains(text)],
    };
  });

  it('the bar, the polite progress text, and failures in the alert region', async () => {
    await inState('ready', async (page) => {
      const pills = ['group', 'Версия и платформа', false];
      assert.deepEqual(await spoken(page), {
        bar: ['Ход установки', '0', '100', '0', 'Подготовка…'], barHolds: true, live: 'polite', alert: '', pills,
      });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      await emit(page, { pct: 42, text: 'Загрузка v0.2.10 · 4.2 МБ' });
      assert.deepEqual(await spoken(page), {
        bar: ['Ход установки', '0', '100', '42', 'Загрузка v0.2.10 · 4.2 МБ'], barHolds: true, live: 'polite',
        alert: '', pills,
      });
      await answer(page, 'run_install', { err: 'Сервер ответил 404' });
      assert.deepEqual(await spoken(page), {
        bar: ['Ход установки', '0', '100', '42', 'Сервер ответил 404'], barHolds: true, live: 'off',
        alert: 'Сервер ответил 404', pills,
      });
      // The next run's progress is polite again, and the old alert is gone.
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 2);
      await emit(page, { pct: 3, text: 'Загрузка v0.2.10 · 0.1 МБ' });
      assert.deepEqual(await spoken(page), {
        bar: ['Ход установки', '0', '100', '3', 'Загрузка v0.2.10 · 0.1 МБ'], barHolds: true, live: 'polite',
        alert: '', pills,
      });
    });
  });

  it('announces a failed fetch and a failed launch', async () => {
    for (const [state, text] of [['fetch failed', 'Windows не вернула LocalAppData'],
      ['restart', 'Не удалось открыть Lumeno: Не найден файл (os error 2)']]) {
      await inState(state, async (page) => {
        const s = await spoken(page);
        assert.deepEqual([s.alert, s.live, s.bar[4]], [text, 'off', text], state);
      });
    }
  });

  it('the accessibility tree: a named progress bar with its value, a group of pills', async () => {
    await inState('installing', async (page) => {
      const tree = await page.locator('main').ariaSnapshot();
      assert.match(tree, /- progressbar "Ход установки"/);
      assert.match(tree, /- group "Версия и платформа":\n\s+- text: "ver: проверка…|v0\.2\.10/);
      assert.match(tree, /- text: Загрузка v0\.2\.10 · 4\.2 МБ/);
    });
  });
});

describe('keyboard', () => {
  it('install by keys alone: focus on the acting button after every change', async () => {
    await inState('ready', async (page) => {
      assert.equal(await active(page), 'install-btn');
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'run_install', 1);
      await answer(page, 'run_install', { err: 'Сервер ответил 404' });
      assert.equal(await active(page), 'install-btn');
      assert.deepEqual((await snapshot(page)).install, { text: 'Повторить', disabled: false });
      // The habit after a failure: Enter retries; it does not reach the close button.
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'run_install', 2);
      await answer(page, 'run_install', { ok: null });
      assert.equal(await active(page), 'launch-btn');
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'launch_installed_app', 1);
      await answer(page, 'launch_installed_app', { err: 'Отказано в доступе (os error 5)' });
      assert.equal(await active(page), 'launch-btn');
      assert.deepEqual(await callsOf(page, 'close_setup'), []);
    });
  });

  it('a failed fetch: focus on "Повторить", Enter fetches again and focus follows', async () => {
    await inState('fetch failed', async (page) => {
      assert.equal(await active(page), 'install-btn');
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'fetch_latest_info', 2);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      assert.equal(await active(page), 'install-btn');
    });
  });

  it('Enter in the other-folder field acts as the main button', async () => {
    await inState('chooser', async (page) => {
      assert.equal(await active(page), 'install-btn');
      await page.focus('#target-dir');
      await page.keyboard.type('   ');
      await page.keyboard.press('Enter');
      await settle(page);
      assert.deepEqual(await callsOf(page, 'run_install'), [], 'no target: nothing is called');
      assert.equal(await active(page), 'target-dir');
      await page.keyboard.type(' E:\\Portable\\Lumeno ');
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: 'E:\\Portable\\Lumeno' }]);
      await page.evaluate(() => document.getElementById('target-dir').dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));  // the field is disabled now
      await settle(page);
      assert.equal((await callsOf(page, 'run_install')).length, 1, 'no second run while one is active');
      await answer(page, 'run_install', { err: 'В выбранной папке нет установленного lumeno.exe' });
      assert.equal(await active(page), 'install-btn');
      await page.focus('#target-dir');
      await page.keyboard.press('Enter');
      await waitForCalls(page, 'run_install', 2);
    });
  });

  it('Escape acts as the close button: refused by the native side during a run, nothing changes', async () => {
    await inState('installing', async (page) => {
      const during = await snapshot(page);
      await page.keyboard.press('Escape');
      await waitForCalls(page, 'close_setup', 1);
      await answer(page, 'close_setup', { ok: null });
      assert.deepEqual(await snapshot(page), during);
      await answer(page, 'run_install', { ok: null });
      await page.keyboard.press('Escape');
      await waitForCalls(page, 'close_setup', 2);
      assert.deepEqual(await callsOf(page, 'close_setup'), [{}, {}]);
    });
  });

  it('the keyboard focus ring: ≥ 3:1 against each control and against the page', async () => {
    await inState('chooser with error', async (page) => {
      await page.evaluate(() => { document.getElementById('launch-btn').hidden = false; });
      await page.mouse.move(1, 200);  // no control under the pointer: no hover colours
      const rings = [];
      // Tab round the page once; each keyboard-focused control shows its ring. (Between the last
      // control and the first, the focus passes through the browser itself.)
      for (let i = 0; i < 8; i++) {
        await page.keyboard.press('Tab');
        const ring = await page.evaluate(() => {
          const el = document.activeElement;
          if (el === document.body) return null;
          const css = getComputedStyle(el);
          return {
            id: el.id || el.className,
            visible: el.matches(':focus-visible'),
            style: css.outlineStyle,
            width: parseFloat(css.outlineWidth),
            colour: css.outlineColor,
            offset: parseFloat(css.outlineOffset),
            background: css.backgroundColor,
          };
        });
        if (ring && !rings.some((r) => r.id === ring.id)) rings.push(ring);
      }
      // The card scrolls here (a message and the chooser do not fit), so it takes focus as well.
      assert.deepEqual(rings.map((r) => r.id).sort(),
        ['card', 'close', 'install-btn', 'known-dirs', 'launch-btn', 'target-dir']);
      const page_ = 'rgb(5, 5, 5)';
      for (const ring of rings) {
        assert.equal(ring.visible, true, ring.id);
        assert.equal(ring.style, 'solid', ring.id);
        assert.ok(ring.width >= 2, `${ring.id}: ring ${ring.width} px`);
        assert.ok(contrast(ring.colour, page_) >= 3, `${ring.id}: ring against the page ${contrast(ring.colour, page_)}`);
        if (!/rgba\(.*, 0\)/.test(ring.background)) {
          assert.ok(contrast(ring.colour, ring.background) >= 3,
            `${ring.id}: ring against ${ring.background}: ${contrast(ring.colour, ring.background)}`);
        }
      }
      assert.ok(rings.some((r) => r.background === 'rgb(242, 242, 242)'), 'the light button was among them');
    });
  });
});

describe('motion and colours', () => {
  // t: the page's animation time.
  const pixels = (page) => page.evaluate(`({ ...(${readCanvasPixels})(), t })`);
  const frames = (page, n) => page.evaluate((count) => new Promise((resolve) => {
    let left = count;
    const step = () => (--left > 0 ? requestAnimationFrame(step) : resolve());
    requestAnimationFrame(step);
  }), n);

  it('reduced motion: one still frame, no bar transition; the animation returns without it', async () => {
    await inState('installing', async (page) => {
      await frames(page, 3);
      const a = await pixels(page);
      await frames(page, 20);
      await page.mouse.move(46 * 8 + 4, 12 * 14 + 7);  // a still frame ignores the pointer too
      await frames(page, 5);
      const b = await pixels(page);
      assert.ok(a.lit > 1000, `only ${a.lit} pixels drawn`);
      assert.deepEqual(b, a, 'the background moved');
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('progress-fill')).transitionDuration), '0s');
      await page.emulateMedia({ reducedMotion: 'no-preference' });
      await frames(page, 10);
      const c = await pixels(page);
      assert.ok(c.t > a.t, 'the animation did not come back');
      assert.notEqual(c.hash, a.hash);
    }, { opts: { media: { reducedMotion: 'reduce' } } });
  });

  it('forced colours: the fill stays visible and every control has a border', async () => {
    await inState('chooser with error', async (page) => {
      await page.evaluate(() => { document.getElementById('launch-btn').hidden = false; });
      await emit(page, { pct: 42, text: 'Загрузка v0.2.10 · 4.2 МБ' });
      await page.waitForFunction(() => document.getElementById('progress-fill').getBoundingClientRect().width > 100);
      const look = await page.evaluate(() => {
        const css = (el) => getComputedStyle(el);
        const fill = css(document.getElementById('progress-fill'));
        const track = css(document.querySelector('.track'));
        const border = (el) => {
          const c = css(el);
          return { id: el.id || el.className, style: c.borderTopStyle, width: parseFloat(c.borderTopWidth),
            colour: c.borderTopColor, background: c.backgroundColor };
        };
        return {
          forced: matchMedia('(forced-colors: active)').matches,
          fill: fill.backgroundColor,
          track: track.backgroundColor,
          fillWidth: document.getElementById('progress-fill').getBoundingClientRect().width,
          controls: ['.close', '#known-dirs', '#target-dir', '#install-btn', '#launch-btn']
            .map((s) => border(document.querySelector(s))),
        };
      });
      assert.equal(look.forced, true);
      assert.ok(look.fillWidth > 100, `fill ${look.fillWidth} px wide`);
      assert.doesNotMatch(look.fill, /rgba\(.*, 0\)|transparent/, `fill ${look.fill}`);
      assert.ok(contrast(look.fill, look.track) >= 3, `fill ${look.fill} on track ${look.track}`);
      for (const c of look.controls) {
        assert.equal(c.style, 'solid', c.id);
        assert.ok(c.width >= 1, c.id);
        assert.doesNotMatch(c.colour, /rgba\(.*, 0\)/, `${c.id}: border ${c.colour}`);
      }
    }, { opts: { media: { forcedColors: 'active' } } });
  });
});

describe('layout', () => {
  // A window of 540×400 at 100 %, 150 % and 200 % zoom, in CSS pixels.
  const WINDOWS = [[540, 400], [360, 267], [270, 200]];
  const CASES = [
    ['error', LONG_MESSAGE],
    ['chooser with error', LONG_MESSAGE],
    ['chooser with error', 'В выбранной папке нет установленного lumeno.exe'],
    ['fetch failed', LONG_MESSAGE],
    ['restart', LONG_MESSAGE],
    ['done', undefined],
    ['chooser', undefined],
  ];

  for (const [width, height] of WINDOWS) {
    it(`${width}×${height}: the buttons stay wholly in the window; a long message scrolls inside the card`, async () => {
      for (const [state, message] of CASES) {
        const what = `${state} (${message ? message.length + ' characters' : 'its own text'}) in ${width}×${height}`;
        await inState(state, async (page) => {
          await page.setViewportSize({ width, height });
          await rendered(page);
          const box = await page.evaluate(() => {
            const rect = (el) => el.getBoundingClientRect().toJSON();
            const shown = [...document.querySelectorAll('.actions button, .close')].filter((b) => b.checkVisibility());
            const card = document.querySelector('.card');
            return {
              buttons: shown.map((b) => ({ id: b.id || b.className, ...rect(b) })),
              card: rect(card),
              actions: rect(document.querySelector('.actions')),
              overflows: card.scrollHeight > card.clientHeight,
              focusable: card.tabIndex === 0,
              text: rect(document.getElementById('progress-text')),
            };
          });
          assert.ok(box.buttons.length >= 2, what);
          for (const b of box.buttons) {
            assert.ok(b.left >= 0 && b.top >= 0 && b.right <= width && b.bottom <= height,
              `${what}: ${b.id} at ${b.left},${b.top}–${b.right},${b.bottom}`);
          }
          assert.ok(box.card.bottom <= box.actions.top, `${what}: the card reaches into the buttons`);
          assert.equal(box.focusable, box.overflows, `${what}: a scrolling card takes focus, another not`);
          if (message === LONG_MESSAGE) {
            assert.ok(box.overflows, `${what}: the long message fits without scrolling?`);
            // Scrolled to its end, the card shows the end of the message.
            const end = await page.evaluate(() => {
              const card = document.querySelector('.card');
              card.scrollTop = card.scrollHeight;
              const text = document.getElementById('progress-text').getBoundingClientRect();
              return text.bottom <= card.getBoundingClientRect().bottom ||
                document.getElementById('location').checkVisibility();
            });
            assert.ok(end, `${what}: the end of the message cannot be scrolled into view`);
          }
        }, { message });
      }
    });
  }

  it('a short error leaves room between the card and the buttons', async () => {
    await inState('chooser with error', async (page) => {
      const gap = await page.evaluate(() => document.querySelector('.actions').getBoundingClientRect().top -
        document.querySelector('.card').getBoundingClientRect().bottom);
      assert.ok(gap >= 10, `${gap} px between the card and the buttons`);
    });
  });

  it('the background covers a maximized window, sharp at the pixel ratio, and follows the pointer there', async () => {
    await inState('ready', async (page) => {
      await page.setViewportSize({ width: 1080, height: 800 });
      await rendered(page);
      const size = await page.evaluate(() => {
        const c = document.getElementById('ascii-bg');
        const r = c.getBoundingClientRect();
        const data = c.getContext('2d').getImageData(c.width / 2, 0, c.width / 2, c.height).data;
        let lit = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) lit++;
        return [c.width, c.height, r.width, r.height, lit > 4000];
      });
      assert.deepEqual(size, [2160, 1600, 1080, 800, true]);
      await page.mouse.move(2 * (46 * 8 + 4), 2 * (12 * 14 + 7));
      assert.deepEqual(await page.evaluate(() => [mx, my]), [46.5, 12.5]);
      await page.setViewportSize({ width: 540, height: 400 });
      await rendered(page);
      assert.deepEqual(await page.evaluate(() => [document.getElementById('ascii-bg').width,
        document.getElementById('ascii-bg').height]), [1080, 800]);
    }, { opts: { dpr: 2 } });
  });
});
