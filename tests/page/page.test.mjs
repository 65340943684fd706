// The setup page in Chromium against a stub bridge: every state of the page, its texts, the
// commands it calls with their arguments, and what it does with the answers and events.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  INSTALL_INFO, allCalls, answer, callsOf, emit, launchBrowser, openPage, readCanvasPixels, settle,
  snapshot, waitForCalls,
} from './harness.mjs';

const DESCRIPTION =
  'Лёгкий клиент для общения и игр: P2P + Nebula LAN, игровой оверлей, изоляция звука игры.';
const USER_DIR = 'C:\\Users\\anna\\AppData\\Local\\Lumeno';
const GAMES_DIR = 'D:\\Games\\Lumeno';

const LOADING = {
  kicker: '// lumeno setup',
  title: 'Lumeno',
  subtitle: DESCRIPTION,
  pill: 'ver: проверка…',
  install: { text: 'Установить Lumeno', disabled: true },
  launch: 'hidden',
  progress: 'hidden',
  fill: '0%',
  chooser: 'hidden',
};
const UPDATE_TEXTS = { kicker: '// lumeno update', title: 'Обновление Lumeno', pill: 'v0.2.10' };
const CHOOSE_SUBTITLE = 'Выберите копию Lumeno, которую нужно обновить.';

function updateInfo(fields) {
  return { version: '0.2.10', update: true, restart: false, locations: [], target: null, ...fields };
}

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function withPage(opts, body) {
  const page = await openPage(browser, opts);
  try {
    await body(page);
    assert.deepEqual(page.pageErrors, [], 'the page threw');
  } finally {
    await page.close();
  }
}

async function started(opts = {}) {
  const page = await openPage(browser, opts);
  await waitForCalls(page, 'fetch_latest_info', 1);
  return page;
}

describe('document', () => {
  it('has the language, title, static texts and accessible names', async () => {
    await withPage({}, async (page) => {
      const doc = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        title: document.title,
        charset: document.characterSet,
        pills: Array.from(document.querySelectorAll('.pill'), (p) => p.textContent),
        close: [document.querySelector('.close').textContent,
          document.querySelector('.close').getAttribute('aria-label')],
        label: [document.querySelector('label').textContent, document.querySelector('label').htmlFor],
        field: [document.getElementById('target-dir').getAttribute('aria-label'),
          document.getElementById('target-dir').placeholder],
        progressText: document.getElementById('progress-text').textContent,
        order: Array.from(document.querySelectorAll('[id]'), (e) => e.id),
        selectable: getComputedStyle(document.body).userSelect,
        scripts: Array.from(document.scripts, (s) => s.src),
        links: document.querySelectorAll('link[href], img, iframe').length,
      }));
      assert.deepEqual(doc, {
        lang: 'ru',
        title: 'Lumeno Setup',
        charset: 'UTF-8',
        pills: ['ver: проверка…', 'win64 · webview2'],
        close: ['×', 'Закрыть'],
        label: ['Папка установленного Lumeno', 'known-dirs'],
        field: ['Другая папка Lumeno', 'Полный путь к папке с lumeno.exe'],
        progressText: 'Подготовка…',
        order: ['ascii-bg', 'kicker', 'title', 'subtitle', 'ver-pill', 'progress-wrap', 'progress-fill',
          'progress-text', 'location', 'known-dirs', 'target-dir', 'install-btn', 'launch-btn'],
        selectable: 'none',
        scripts: [''],
        links: 0,
      });
    });
  });

  it('subscribes first and fetches only once the subscription is in place', async () => {
    await withPage({ holdListen: true }, async (page) => {
      await settle(page);
      assert.deepEqual(await page.evaluate(() => window.__stub.listens),
        ['installer:progress', 'installer:run']);
      assert.deepEqual(await allCalls(page), []);
      assert.deepEqual(await snapshot(page), LOADING);
      await page.evaluate(() => window.__stub.subscribe());
      await waitForCalls(page, 'fetch_latest_info', 1);
      assert.deepEqual(await callsOf(page, 'fetch_latest_info'), [{}]);
    });
  });

  it('does not show events that arrive before the subscription is in place', async () => {
    await withPage({ holdListen: true }, async (page) => {
      await settle(page);
      assert.equal(await page.evaluate(() => window.__stub.emit({ pct: 55, text: 'рано' })), true);
      await settle(page);
      assert.deepEqual(await snapshot(page), LOADING);
      await page.evaluate(() => window.__stub.subscribe());
      await waitForCalls(page, 'fetch_latest_info', 1);
      await emit(page, { pct: 7, text: 'вовремя' });
      const s = await snapshot(page);
      assert.equal(s.progress, 'вовремя');
      assert.equal(s.fill, '7%');
    });
  });
});

describe('install mode', () => {
  it('loading → ready → installing → done, with the bar following the events', async () => {
    const page = await started();
    try {
      assert.deepEqual(await snapshot(page), LOADING);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, pill: 'v0.2.10', install: { text: 'Установить Lumeno', disabled: false },
      });

      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: '' }]);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, pill: 'v0.2.10', install: { text: 'Установка…', disabled: true },
        progress: 'Подготовка…',
      });

      for (const [pct, text] of [[1, 'Подготовка загрузки…'], [42, 'Загрузка 42%'], [84, 'Проверка пакета…'],
        [90, 'Установка файлов Lumeno…'], [100, 'Готово · v0.2.10']]) {
        await emit(page, { pct, text });
        const s = await snapshot(page);
        assert.equal(s.progress, text);
        assert.equal(s.fill, `${pct}%`);
        assert.deepEqual(s.install, { text: 'Установка…', disabled: true });
      }
      // The drawn width follows the last value once its short transition is over.
      await emit(page, { pct: 42, text: 'Загрузка 42%' });
      await page.waitForFunction(() => {
        const track = document.querySelector('.track');
        const fill = document.getElementById('progress-fill');
        return Math.abs(fill.getBoundingClientRect().width - 0.42 * track.clientWidth) < 0.5;
      });

      await answer(page, 'run_install', { ok: null });
      assert.deepEqual(await snapshot(page), {
        ...LOADING,
        pill: 'v0.2.10',
        subtitle: 'Lumeno установлен и готов к запуску.',
        install: 'hidden',
        launch: { text: 'Запустить', primary: true, secondary: false },
        progress: 'Загрузка 42%',
        fill: '42%',
      });
      // The launch button takes the full width of the button row.
      const widths = await page.evaluate(() => [document.getElementById('launch-btn').offsetWidth,
        document.querySelector('.actions').clientWidth]);
      assert.equal(widths[0], widths[1]);
      assert.deepEqual(await callsOf(page, 'launch_installed_app'), [], 'no restart: no launch by itself');

      await page.click('#launch-btn');
      await waitForCalls(page, 'launch_installed_app', 1);
      assert.deepEqual(await callsOf(page, 'launch_installed_app'), [{}]);
      await answer(page, 'launch_installed_app', { err: 'Установка ещё не завершена' });
      assert.equal((await snapshot(page)).progress, 'Не удалось открыть Lumeno: Установка ещё не завершена');
      assert.deepEqual((await snapshot(page)).launch, { text: 'Запустить', primary: true, secondary: false });
      assert.deepEqual(page.pageErrors, []);
    } finally {
      await page.close();
    }
  });

  it('fetch failed → retry fetches again, keeps the label and the old message', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { err: 'Windows не вернула LocalAppData' });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, install: { text: 'Повторить', disabled: false }, progress: 'Windows не вернула LocalAppData',
      });

      await page.click('#install-btn');
      await waitForCalls(page, 'fetch_latest_info', 2);
      assert.deepEqual((await snapshot(page)).install, { text: 'Повторить', disabled: true });
      assert.deepEqual(await callsOf(page, 'run_install'), []);

      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, pill: 'v0.2.10', install: { text: 'Повторить', disabled: false },
        progress: 'Windows не вернула LocalAppData',
      });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: '' }]);
      assert.equal((await snapshot(page)).progress, 'Подготовка…');
    });
  });

  it('install failed → retry runs again; the bar keeps its width until the next event', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      await emit(page, { pct: 37, text: 'Загрузка 37%' });
      await answer(page, 'run_install', { err: 'Сервер ответил 404' });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, pill: 'v0.2.10', install: { text: 'Повторить', disabled: false },
        progress: 'Сервер ответил 404', fill: '37%',
      });

      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 2);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: '' }, { target: '' }]);
      let s = await snapshot(page);
      assert.deepEqual([s.install, s.progress, s.fill],
        [{ text: 'Установка…', disabled: true }, 'Подготовка…', '37%']);
      await emit(page, { pct: 1, text: 'Подготовка загрузки…' });
      s = await snapshot(page);
      assert.deepEqual([s.progress, s.fill], ['Подготовка загрузки…', '1%']);
    });
  });

  it('ignores a second start while a run is active', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      await page.evaluate(() => { startInstall(); startInstall(); });
      await settle(page);
      assert.equal((await callsOf(page, 'run_install')).length, 1);
      await answer(page, 'run_install', { ok: null });
      assert.equal((await snapshot(page)).install, 'hidden');
    });
  });
});

describe('update mode', () => {
  it('choose folder: placeholder and known folders; nothing is called without a target', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR, GAMES_DIR] }) });
      const chooser = {
        options: [['Выберите папку…', ''], [USER_DIR, USER_DIR], [GAMES_DIR, GAMES_DIR], ['Другая папка…', ':other']],
        value: '', field: false, listDisabled: false, fieldDisabled: false,
      };
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: CHOOSE_SUBTITLE,
        install: { text: 'Обновить Lumeno', disabled: false }, chooser,
      });

      await page.click('#install-btn');
      await settle(page);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'known-dirs');
      assert.deepEqual(await callsOf(page, 'run_install'), []);

      await page.selectOption('#known-dirs', ':other');
      assert.deepEqual((await snapshot(page)).chooser, { ...chooser, value: ':other', field: true });
      await page.fill('#target-dir', '   ');
      await page.click('#install-btn');
      await settle(page);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'target-dir');
      assert.deepEqual(await callsOf(page, 'run_install'), []);

      await page.fill('#target-dir', '  E:\\Portable\\Lumeno \t');
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: 'E:\\Portable\\Lumeno' }]);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: CHOOSE_SUBTITLE,
        install: { text: 'Обновление…', disabled: true }, progress: 'Подготовка…',
        chooser: { ...chooser, value: ':other', field: true, listDisabled: true, fieldDisabled: true },
      });

      await answer(page, 'run_install', { err: 'В выбранной папке нет установленного lumeno.exe' });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: CHOOSE_SUBTITLE,
        install: { text: 'Повторить', disabled: false },
        progress: 'В выбранной папке нет установленного lumeno.exe',
        chooser: { ...chooser, value: ':other', field: true },
      });

      await page.selectOption('#known-dirs', GAMES_DIR);
      assert.equal((await snapshot(page)).chooser.field, false);
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 2);
      assert.deepEqual((await callsOf(page, 'run_install'))[1], { target: GAMES_DIR });
      await answer(page, 'run_install', { ok: null });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: 'Lumeno обновлён и готов к запуску.',
        install: 'hidden', launch: { text: 'Запустить', primary: true, secondary: false },
        progress: 'Подготовка…', chooser: 'hidden',
      });
      assert.deepEqual(await callsOf(page, 'launch_installed_app'), []);
    });
  });

  it('with no known folders: only the placeholder and "other", with the field shown at once', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({}) });
      assert.deepEqual((await snapshot(page)).chooser, {
        options: [['Выберите папку…', ''], ['Другая папка…', ':other']],
        value: ':other', field: true, listDisabled: false, fieldDisabled: false,
      });
      await page.click('#install-btn');
      await settle(page);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'target-dir');
      assert.deepEqual(await callsOf(page, 'run_install'), []);
    });
  });

  it('with a known target: updates by itself, never shows the chooser', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR, GAMES_DIR], target: GAMES_DIR }) });
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: GAMES_DIR }]);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: 'Устанавливаем v0.2.10.',
        install: { text: 'Обновление…', disabled: true }, progress: 'Подготовка…',
      });
      await emit(page, { pct: 90, text: 'Обновление системной установки и службы LAN…' });
      await answer(page, 'run_install', { ok: null });
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: 'Lumeno обновлён и готов к запуску.',
        install: 'hidden', launch: { text: 'Запустить', primary: true, secondary: false },
        progress: 'Обновление системной установки и службы LAN…', fill: '90%',
      });
    });
  });

  it('restart: launches by itself after success; a failed launch leaves the button for a retry', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR], target: USER_DIR, restart: true }) });
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'launch_installed_app'), []);
      await answer(page, 'run_install', { ok: null });
      await waitForCalls(page, 'launch_installed_app', 1);
      assert.deepEqual(await callsOf(page, 'launch_installed_app'), [{}]);
      await answer(page, 'launch_installed_app', { err: 'Не найден файл (os error 2)' });
      const s = await snapshot(page);
      assert.equal(s.progress, 'Не удалось открыть Lumeno: Не найден файл (os error 2)');
      assert.deepEqual(s.launch, { text: 'Запустить', primary: true, secondary: false });
      await page.click('#launch-btn');
      await waitForCalls(page, 'launch_installed_app', 2);
    });
  });
});

// The page loaded anew while a run goes on (a reload or a restart of the webview): the native
// side tells it of the run ("installer:run"), so it shows that run and never starts another.
describe('loaded during a run', () => {
  const RUN = 'installer:run';

  it('update with a known target: shows the run instead of starting one, then its success', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await emit(page, { busy: true, pct: 42, text: 'Загрузка 42%' }, RUN);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [USER_DIR], target: USER_DIR, restart: true }) });
      assert.deepEqual(await callsOf(page, 'run_install'), [], 'no second run');
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: 'Устанавливаем v0.2.10.',
        install: { text: 'Обновление…', disabled: true }, progress: 'Загрузка 42%', fill: '42%',
      });
      await emit(page, { pct: 100, text: 'Готово · v0.2.10' });
      await emit(page, { busy: false, error: null }, RUN);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, ...UPDATE_TEXTS, subtitle: 'Lumeno обновлён и готов к запуску.',
        install: 'hidden', launch: { text: 'Запустить', primary: true, secondary: false },
        progress: 'Готово · v0.2.10', fill: '100%',
      });
      // With "/r" the page that started the run would have launched Lumeno: so does this one.
      await waitForCalls(page, 'launch_installed_app', 1);
    });
  });

  it('install: told before its fetch is answered; a failed end leaves the retry', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await emit(page, { busy: true, pct: 0, text: '' }, RUN);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, install: { text: 'Установка…', disabled: true }, progress: 'Подготовка…',
      });
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      assert.deepEqual((await snapshot(page)).install, { text: 'Установка…', disabled: true });
      await page.click('#install-btn', { force: true });
      await settle(page);
      assert.deepEqual(await callsOf(page, 'run_install'), []);
      await emit(page, { pct: 30, text: 'Загрузка 30%' });
      await emit(page, { busy: false, error: 'Не удалось скачать пакет' }, RUN);
      assert.deepEqual(await snapshot(page), {
        ...LOADING, pill: 'v0.2.10', install: { text: 'Повторить', disabled: false },
        progress: 'Не удалось скачать пакет', fill: '30%',
      });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
    });
  });

  it('update with the chooser: shown, but disabled while the run goes on', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await emit(page, { busy: true, pct: 84, text: 'Проверка пакета…' }, RUN);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ locations: [GAMES_DIR] }) });
      const s = await snapshot(page);
      assert.deepEqual(s.install, { text: 'Обновление…', disabled: true });
      assert.equal(s.chooser.listDisabled, true);
      assert.equal(s.progress, 'Проверка пакета…');
      await emit(page, { busy: false, error: 'Установка отменена' }, RUN);
      assert.equal((await snapshot(page)).chooser.listDisabled, false);
    });
  });

  it('the page that started the run goes by its own answer, not by the run events', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      await emit(page, { busy: false, error: null }, RUN);
      assert.deepEqual((await snapshot(page)).install, { text: 'Установка…', disabled: true });
      await answer(page, 'run_install', { err: 'Пакет повреждён' });
      assert.deepEqual((await snapshot(page)).install, { text: 'Повторить', disabled: false });
      // Without a run that it was told of, an end says nothing to the page.
      await emit(page, { busy: false, error: 'другой запуск' }, RUN);
      assert.equal((await snapshot(page)).progress, 'Пакет повреждён');
    });
  });
});

describe('window controls', () => {
  it('close button calls close_setup without waiting and shows no failure', async () => {
    await withPage({}, async (page) => {
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: INSTALL_INFO });
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      const during = await snapshot(page);
      await page.click('.close');
      await waitForCalls(page, 'close_setup', 1);
      assert.deepEqual(await callsOf(page, 'close_setup'), [{}]);
      await answer(page, 'close_setup', { ok: null });
      assert.deepEqual(await snapshot(page), during, 'nothing visible changes during a run');

      await answer(page, 'run_install', { ok: null });
      const done = await snapshot(page);
      await page.click('.close');
      await waitForCalls(page, 'close_setup', 2);
      await answer(page, 'close_setup', { err: 'сбой закрытия' });
      assert.deepEqual(await snapshot(page), done, 'a failed close is not shown');
    });
  });

  it('the title bar and the kicker start a window move; the close button does not', async () => {
    await withPage({}, async (page) => {
      const marked = await page.evaluate(() => Array.from(document.querySelectorAll('[data-lumeno-drag-region]'),
        (e) => e.id || e.className));
      assert.deepEqual(marked, ['titlebar', 'kicker']);
      const drags = () => page.evaluate(() => window.__stub.drags);
      await page.click('#kicker');
      assert.equal(await drags(), 1);
      const bar = await page.locator('.titlebar').boundingBox();
      await page.mouse.click(bar.x + bar.width / 2, bar.y + bar.height / 2);
      assert.equal(await drags(), 2);
      await page.click('#kicker', { button: 'right' });
      await page.click('.close');
      await page.click('#title');
      assert.equal(await drags(), 2);
      await waitForCalls(page, 'close_setup', 1);  // the close button still works
    });
  });
});

describe('untrusted text', () => {
  it('shows markup in folder names, messages, events and the version as text', async () => {
    await withPage({}, async (page) => {
      const evil = '<img src=x onerror="window.__pwned=1">';
      const bold = 'C:\\<b>bold</b>\\Lumeno';
      await waitForCalls(page, 'fetch_latest_info', 1);
      await answer(page, 'fetch_latest_info', { ok: updateInfo({ version: '<i>0.2.10</i>', locations: [evil, bold] }) });
      const s = await snapshot(page);
      assert.equal(s.pill, 'v<i>0.2.10</i>');
      assert.deepEqual(s.chooser.options.slice(1, 3), [[evil, evil], [bold, bold]]);
      await page.selectOption('#known-dirs', bold);
      await page.click('#install-btn');
      await waitForCalls(page, 'run_install', 1);
      assert.deepEqual(await callsOf(page, 'run_install'), [{ target: bold }]);
      await emit(page, { pct: 3, text: '<script>window.__pwned=2</script>' });
      assert.equal((await snapshot(page)).progress, '<script>window.__pwned=2</script>');
      await answer(page, 'run_install', { err: `<img src=y onerror="window.__pwned=3"> ${bold}` });
      assert.equal((await snapshot(page)).progress, `<img src=y onerror="window.__pwned=3"> ${bold}`);
      await settle(page);
      const injected = await page.evaluate(() => ({
        pwned: window.__pwned ?? null,
        elements: document.querySelectorAll('img, b, i, script:not(:first-of-type)').length,
        scripts: document.scripts.length,
      }));
      assert.deepEqual(injected, { pwned: null, elements: 0, scripts: 1 });
    });
  });
});

describe('background animation', () => {
  async function pixels(page) {
    return page.evaluate(`(${readCanvasPixels})()`);
  }

  async function frames(page, n) {
    await page.evaluate((count) => new Promise((resolve, reject) => {
      let left = count;
      const timer = setTimeout(() => reject(new Error(`only ${count - left} of ${count} frames in 20 s`)), 20000);
      const step = () => {
        if (--left > 0) requestAnimationFrame(step);
        else { clearTimeout(timer); resolve(); }
      };
      requestAnimationFrame(step);
    }), n);
  }

  it('draws non-empty frames and keeps drawing', async () => {
    await withPage({}, async (page) => {
      const size = await page.evaluate(() => {
        const c = document.getElementById('ascii-bg');
        const r = c.getBoundingClientRect();
        return [c.width, c.height, r.width, r.height, getComputedStyle(c).position,
          getComputedStyle(c).pointerEvents];
      });
      assert.deepEqual(size, [540, 400, 540, 400, 'fixed', 'none']);
      await frames(page, 3);
      const first = await pixels(page);
      assert.ok(first.lit > 1000, `only ${first.lit} pixels drawn`);
      const t0 = await page.evaluate(() => t);
      await frames(page, 30);
      const second = await pixels(page);
      const t1 = await page.evaluate(() => t);
      assert.ok(second.lit > 1000, `only ${second.lit} pixels drawn`);
      assert.ok(t1 >= t0 + 0.02 * 29, `time moved from ${t0} to ${t1}`);
      assert.notEqual(second.hash, first.hash, 'the ring did not move');
    });
  });

  it('caps the backing store at twice the drawing area', async () => {
    for (const [dpr, width, height] of [[3, 1080, 800], [1.5, 810, 600], [undefined, 540, 400]]) {
      await withPage({ dpr: dpr ?? 0 }, async (page) => {
        const size = await page.evaluate(() => [document.getElementById('ascii-bg').width,
          document.getElementById('ascii-bg').height]);
        assert.deepEqual(size, [width, height], `device pixel ratio ${dpr}`);
      });
    }
  });

  it('scrambles only around the pointer once it has moved', async () => {
    await withPage({}, async (page) => {
      // Freeze time between the two pictures so only the pointer differs.
      const still = () => page.evaluate(`t = 1; drawAscii(); (${readCanvasPixels})()`);
      await page.evaluate(() => new Promise((resolve) => {
        window.requestAnimationFrame = () => 0;  // the running loop ends at its next frame
        setTimeout(resolve, 200);
      }));
      const before = await still();
      assert.deepEqual(await page.evaluate(() => [mx, my]), [-999, -999]);
      await page.mouse.move(46 * 8 + 4, 12 * 14 + 7);  // over the planet's centre
      assert.deepEqual(await page.evaluate(() => [mx, my]), [46.5, 12.5]);
      const near = await still();
      assert.notEqual(near.hash, before.hash);
      await page.mouse.move(4, 390);  // far from every drawn cell
      const away = await still();
      assert.equal(away.hash, before.hash);
    });
  });
});
