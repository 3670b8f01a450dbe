// Draws the window icon ui/icon.png (256 by 256) from the vector below: node ui/tests/draw-icon.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';

const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#7a5ce0"/><stop offset="1" stop-color="#4f33a8"/></linearGradient></defs>
  <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#g)"/>
  <g fill="none" stroke="#ffffff" stroke-linecap="round" stroke-width="18">
    <path d="M56 128h0M84 104v48M112 76v104M144 92v72M172 112v32M200 128h0" opacity="0.95"/>
  </g>
</svg>`;

const out = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'icon.png');
const browser = await launch();
const page = await browser.newPage({ viewport: { width: 256, height: 256 } });
await page.setContent(`<body style="margin:0;background:transparent">${SVG}</body>`);
await page.screenshot({ path: out, omitBackground: true });
await browser.close();
console.log(out);
