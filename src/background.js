// The background slideshow: five slides cross-fade one into the next every 9 s.
import { log, error } from './common.js';

const PERIOD_MS = 9000;
const START_DELAY_MS = 1000;

let container = null;
let slides = [];
let index = 0;
let timer = null;

function nextSlide() {
  if (!slides.length) return;
  slides[index].classList.remove('active');
  index = (index + 1) % slides.length;
  slides[index].classList.add('active');
}

function startShow() {
  if (!container || !slides.length) {
    error('轮播元素未找到');
    return;
  }
  container.style.display = 'block';
  index = 0;
  for (const slide of slides) slide.classList.remove('active');
  slides[0].classList.add('active');
  if (timer !== null) clearInterval(timer);
  timer = setInterval(nextSlide, PERIOD_MS);
  log('背景图轮播已启动');
}

// Finds the slides and starts the show one second later; returns at once.
export async function InitBackground() {
  container = document.querySelector('.slideshow');
  if (!container) {
    error('轮播容器未找到');
    return;
  }
  slides = Array.from(container.querySelectorAll('.slide'));
  if (!slides.length) {
    error('轮播图片未找到');
    return;
  }
  log('找到 ' + slides.length + ' 张背景图，开始轮播');
  setTimeout(startShow, START_DELAY_MS);
}
