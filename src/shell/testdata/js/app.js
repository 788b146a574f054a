// A test page for the window: three calls and a window function in a row through the binding, each
// made only after the one before has answered, and the answers shown.
const App = window.desktop && window.desktop.App;
const show = (id, text) => { document.getElementById(id).textContent = text; };

async function boot() {
  if (!App) { show("status", "нет привязки"); return; }
  try {
    const version = await App.Version();
    show("version", "версия " + version);
    const mode = await App.Mode();
    show("mode", "режим " + mode);
    const settings = await App.Settings();
    const maximised = await window.velmoWindow.isMaximised();
    show("status", "готово: " + Object.keys(settings || {}).length + " настроек" + (maximised ? ", окно развёрнуто" : ""));
  } catch (e) {
    show("status", "ошибка: " + e);
  }
}

document.getElementById("close").addEventListener("click", () => window.velmoWindow.quit());
boot();
