// Cost of one frame of the page's background animation, in Chromium, next to the cost of an
// empty frame measured in the same run. Each timed frame ends with a 1-pixel read-back so the
// canvas is really rasterised inside the timing, not only recorded.
import { launchBrowser, openPage } from '../../tests/page/harness.mjs';

const FRAMES = Number(process.env.LUMENO_BENCH_FRAMES || 300);

async function measure(scale) {
  const browser = await launchBrowser();
  try {
    const page = await openPage(browser, { dpr: scale });
    // Stop the page's own loop, put the pointer over the planet (the costliest case: scrambled
    // cells), then time the page's own draw function frame by frame.
    return await page.evaluate(async (frames) => {
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = () => 0;  // the page's loop ends at its next frame
      await new Promise((r) => setTimeout(r, 100));
      const canvas = document.getElementById('ascii-bg');
      const c2d = canvas.getContext('2d');
      mx = 44; my = 10;
      const run = (body) => new Promise((resolve) => {
        let left = frames;
        let total = 0;
        const step = () => {
          const start = performance.now();
          body();
          c2d.getImageData(0, 0, 1, 1);
          total += performance.now() - start;
          if (--left > 0) raf(step); else resolve(total / frames);
        };
        raf(step);
      });
      const empty = await run(() => c2d.clearRect(0, 0, 540, 400));
      const draw = await run(() => { t += 0.02; drawAscii(); });
      const emptyAgain = await run(() => c2d.clearRect(0, 0, 540, 400));
      return { draw, empty: Math.min(empty, emptyAgain), cells: cellCount };
    }, FRAMES);
  } finally {
    await browser.close();
  }
}

for (const scale of [2, 1]) {
  const r = await measure(scale);
  console.log(`page-frame: ${r.draw.toFixed(2)} ms per frame, budget 4 ms ` +
    `(reference: empty frame ${r.empty.toFixed(2)} ms, same run; ${FRAMES} frames, ${r.cells} cells, ` +
    `device pixel ratio ${scale}, pointer over the planet)`);
}
