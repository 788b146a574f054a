#!/usr/bin/python3
# Opens the page (frontend/) in sample mode in a WebKitGTK view, starts a
# session the way a user would (Play, then the start button), then waits for
# the web view's process to end. Exit code: 0 when the process lived through
# the wait, 3 when it ended, 2 when the page never reached the boost screen.
#
#   run.py [--wait S] [--variant NAME] [--accel never|always|ondemand]
#
# Variants switch off one of the boost screen's drawings (see VARIANTS) to
# tell which one the engine fails on. Environment (WEBKIT_*, GSK_RENDERER)
# is read by WebKit itself; set it around the call.
import argparse, functools, http.server, os, sys, threading
import gi
gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import Gdk, GLib, Gtk, WebKit2

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'frontend')

# Scripts run in the page once the boost screen shows.
VARIANTS = {
    'none': '',
    # No canvas chart drawing: every 2d context's drawing calls do nothing.
    'nochart': """for (const k of ['fillRect','strokeRect','clearRect','fill','stroke','fillText','drawImage','putImageData'])
        CanvasRenderingContext2D.prototype[k] = function () {};""",
    # No CSS animations or transitions anywhere.
    'noanim': """const s = document.createElement('style');
        s.textContent = '*,*::before,*::after{animation:none!important;transition:none!important}';
        document.head.append(s);""",
    # No filters or backdrop filters.
    'nofilter': """const s = document.createElement('style');
        s.textContent = '*,*::before,*::after{filter:none!important;backdrop-filter:none!important;-webkit-backdrop-filter:none!important}';
        document.head.append(s);""",
    # Stress: what the chart does once (a pattern from a small canvas that
    # is then dropped), many times a second, with garbage to bring the
    # collector round often.
    'patterns': """const big = document.createElement('canvas'); big.width = 300; big.height = 100;
        big.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;opacity:.01;pointer-events:none';
        document.body.append(big); const bx = big.getContext('2d');
        setInterval(() => { for (let i = 0; i < 20; i++) {
          const c = document.createElement('canvas'); c.width = 8; c.height = 8;
          const x = c.getContext('2d'); x.strokeStyle = 'red'; x.beginPath(); x.moveTo(0, 8); x.lineTo(8, 0); x.stroke();
          bx.fillStyle = bx.createPattern(c, 'repeat'); bx.fillRect(0, 0, 300, 100); }
          let junk = []; for (let i = 0; i < 20000; i++) junk.push({ i, s: 'x' + i }); }, 50);""",
    # No SVG route diagram.
    'nosvg': """const s = document.createElement('style');
        s.textContent = '#screen-boost svg, .rd svg, svg.rd {display:none!important}';
        document.head.append(s); for (const e of document.querySelectorAll('svg')) e.style.display='none';""",
}

class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()

def serve():
    h = functools.partial(Quiet, directory=ROOT)
    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), h)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv.server_address[1]

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--wait', type=float, default=30)
    ap.add_argument('--variant', default='none', choices=sorted(VARIANTS))
    ap.add_argument('--accel', default='', choices=['', 'never', 'always', 'ondemand'])
    ap.add_argument('--pre', default='', help='script run at document start')
    ap.add_argument('--shot', default='', help='save the view as PNG at the end of the wait')
    ap.add_argument('--canvas-accel', default='', choices=['', 'on', 'off'])
    ap.add_argument('--cpu-canvas', action='store_true',
                    help="ask every 2d context for willReadFrequently (a canvas kept in memory)")
    a = ap.parse_args()
    port = serve()
    result = {'code': 0, 'boost': False}

    win = Gtk.Window()
    win.set_default_size(1280, 800)
    ucm = WebKit2.UserContentManager()
    pre = a.pre
    if a.cpu_canvas:
        pre += """{const g = HTMLCanvasElement.prototype.getContext;
            HTMLCanvasElement.prototype.getContext = function (k, o) {
              return k === '2d' ? g.call(this, k, Object.assign({}, o, { willReadFrequently: true })) : g.call(this, k, o); };}"""
    if pre:
        ucm.add_script(WebKit2.UserScript(pre, WebKit2.UserContentInjectedFrames.TOP_FRAME,
                                          WebKit2.UserScriptInjectionTime.START, None, None))
    view = WebKit2.WebView(user_content_manager=ucm)
    st = view.get_settings()
    if a.accel:
        st.set_hardware_acceleration_policy({'never': WebKit2.HardwareAccelerationPolicy.NEVER,
                                             'always': WebKit2.HardwareAccelerationPolicy.ALWAYS,
                                             'ondemand': WebKit2.HardwareAccelerationPolicy.ON_DEMAND}[a.accel])
    if a.canvas_accel:
        st.set_enable_2d_canvas_acceleration(a.canvas_accel == 'on')
    win.add(view)

    def ended(_v, reason):
        result['code'] = 3
        print('web process ended reason=%d after boost=%s' % (int(reason), result['boost']), flush=True)
        Gtk.main_quit()
    view.connect('web-process-terminated', ended)

    def js(src):
        view.evaluate_javascript(src, -1, None, None, None, None, None)

    SCREEN = "[...document.querySelectorAll('#stage > section')].filter((s) => !s.hidden).map((s) => s.dataset.screen).join(',')"
    # The session's steps: each waits (polling, up to a minute on a busy
    # machine) for its screen, then clicks.
    steps = [
        ('main', "document.querySelector('[data-nav=\"play\"]').click()"),
        ('home', "document.querySelector('#homeBoost').click()"),
        ('boost', None),
    ]
    state = {'i': 0, 'tries': 0}

    def begin():
        result['boost'] = True
        if VARIANTS[a.variant]: js('{' + VARIANTS[a.variant] + '}')
        GLib.timeout_add(int(a.wait * 1000), finish)

    def finish():
        if not a.shot:
            Gtk.main_quit(); return False
        # The chart sits below the fold: bring it into view first.
        js("document.querySelector('#screen-boost canvas, [data-screen=boost] canvas')?.scrollIntoView({block: 'center'})")
        def save():
            w = view.get_window()
            pb = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())
            pb.savev(a.shot, 'png', [], [])
            Gtk.main_quit()
        GLib.timeout_add(700, save)
        return False

    def poll():
        def got(v, res):
            try:
                cur = v.evaluate_javascript_finish(res).to_string()
            except Exception:
                cur = ''
            want, click = steps[state['i']]
            if cur == want:
                state['i'] += 1
                state['tries'] = 0
                if click is None:
                    begin(); return
                js(click)
            else:
                state['tries'] += 1
                if state['i'] == 2: js("document.querySelector('#launch')?.click()")
                if state['tries'] > 200:
                    result['code'] = 2
                    print('no %s screen (at %r)' % (want, cur), flush=True)
                    Gtk.main_quit(); return
            GLib.timeout_add(300, poll)
        view.evaluate_javascript(SCREEN, -1, None, None, None, got)
        return False

    def loaded(_v, ev):
        if ev == WebKit2.LoadEvent.FINISHED:
            GLib.timeout_add(300, poll)
    view.connect('load-changed', loaded)
    view.load_uri('http://127.0.0.1:%d/index.html' % port)
    win.show_all()
    GLib.timeout_add(int((a.wait + 120) * 1000), Gtk.main_quit)
    Gtk.main()
    sys.exit(result['code'])

main()
