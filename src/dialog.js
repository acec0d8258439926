// The page's one modal dialog and the red error labels of the login forms.
// Every text reaches the page as text, never as markup.
import { error, errorText } from './common.js';

let modal = null;
let lastErrorLabel = null;

function displayed(element, shown) {
  if (element) element.style.display = shown ? 'block' : 'none';
}

function given(text) {
  return text !== undefined && text !== null && String(text) !== '';
}

export function initDialog() {
  modal = {
    panel: document.getElementById('dialogPanel'),
    close: document.getElementById('btn-dialog-close'),
    no: document.getElementById('btn-dialog-no'),
    yes: document.getElementById('btn-dialog-yes'),
    ok: document.getElementById('btn-dialog-ok'),
    title: document.getElementById('text-title'),
    message: document.getElementById('text-message'),
  };
  for (const button of [modal.close, modal.no, modal.yes, modal.ok]) {
    if (button) button.onclick = () => hide();
  }
}

// Closes the modal first, then runs the callback when it is a function.
function closingWith(callback) {
  return () => {
    hide();
    if (typeof callback === 'function') callback();
  };
}

// options: title, message, mode ("ok" or yes/no), okText, yesText, noText,
// onOk, onYes, onNo, showClose (false hides the close button).
export function show(options = {}) {
  if (!modal || !modal.panel) return;
  const o = options || {};
  modal.panel.style.display = 'block';
  modal.panel.style.opacity = '1';
  modal.panel.style.pointerEvents = 'auto';

  if (modal.title && given(o.title)) modal.title.textContent = String(o.title);
  if (modal.message && given(o.message)) modal.message.textContent = String(o.message);

  if (o.mode === 'ok') {
    if (modal.ok) {
      modal.ok.textContent = given(o.okText) ? String(o.okText) : '确定';
      modal.ok.onclick = closingWith(o.onOk);
    }
    displayed(modal.ok, true);
    displayed(modal.yes, false);
    displayed(modal.no, false);
  } else {
    displayed(modal.ok, false);
    if (modal.yes) {
      modal.yes.textContent = given(o.yesText) ? String(o.yesText) : '同意';
      modal.yes.onclick = closingWith(o.onYes);
    }
    if (modal.no) {
      modal.no.textContent = given(o.noText) ? String(o.noText) : '拒绝';
      modal.no.onclick = closingWith(o.onNo);
    }
    displayed(modal.yes, true);
    displayed(modal.no, true);
  }

  if (modal.close) modal.close.onclick = () => hide();
  displayed(modal.close, o.showClose !== false);
}

export function hide() {
  if (!modal || !modal.panel) return;
  modal.panel.style.display = 'none';
  modal.panel.style.opacity = '0';
  modal.panel.style.pointerEvents = 'none';
}

// Shows a message in a red error label (hiding the label shown before) and logs it.
export function showErrorTip(message, label, color) {
  if (lastErrorLabel) lastErrorLabel.style.display = 'none';
  const text = given(message) ? errorText(message).replace('参数错误：', '') : '';
  if (label) {
    label.style.display = 'block';
    if (color) label.style.color = color;
    label.textContent = text;
    lastErrorLabel = label;
  }
  error(text);
}

// Hides the given label, or the one shown last; its text stays.
export function clearErrorTip(label) {
  const target = label || lastErrorLabel;
  if (target) target.style.display = 'none';
}
