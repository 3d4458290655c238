// The connect pulse: a glow on the planet's rim and a wave rising to the top of the window,
// drawn on its own canvas that only ever adds light.
import { fitCanvas, frameUniforms, fullScreenProgram, FRAME_GLSL } from './gl.js';

const PULSE_LENGTH = 3.8;
const PULSE_SPEED = 1.44;

const FRAGMENT = `
${FRAME_GLSL}
uniform float u_phase;

void main() {
  vec2 p = page();
  float k = u_scale;
  float d = horizon(p);
  float t = u_phase / ${PULSE_LENGTH.toFixed(1)};
  float fade = 1.0 - smoothstep(0.55, 1.0, t);
  float rim = exp(-abs(d) / (24.0 * k)) * smoothstep(0.0, 0.12, t) * fade;
  // The wave keeps the planet's curve as it rises from the rim to the top of the window.
  float front = u_crest * smoothstep(0.05, 0.85, t);
  float wave = exp(-abs(d - front) / (70.0 * k)) * step(0.0, d) * 0.55 * fade;
  vec3 colour = themed(vec3(0.45, 0.66, 1.0)) * (rim + wave);
  gl_FragColor = vec4(colour, 1.0) * clamp(rim + wave, 0.0, 1.0);
}`;

export function createPulse(canvas) {
  const gl = canvas.getContext('webgl', {
    alpha: true, premultipliedAlpha: true, antialias: false, powerPreference: 'low-power',
  });
  if (!gl) throw new Error('WebGL недоступен');
  const program = fullScreenProgram(gl, FRAGMENT);
  let request = null;
  let started = null;

  function clear() {
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  function stop() {
    if (request !== null) cancelAnimationFrame(request);
    request = null;
    started = null;
    canvas.classList.remove('on');
    if (!gl.isContextLost()) clear();
  }

  function frame(now, frameOf) {
    started ??= now;
    const phase = ((now - started) / 1000) * PULSE_SPEED;
    if (phase >= PULSE_LENGTH || gl.isContextLost()) {
      stop();
      return;
    }
    fitCanvas(canvas, 0.5);
    program.draw({ ...frameUniforms(canvas, frameOf()), u_phase: phase });
    request = requestAnimationFrame((t) => frame(t, frameOf));
  }

  canvas.addEventListener('webglcontextlost', stop);

  return {
    get running() {
      return request !== null;
    },
    // frameOf() answers the layout and theme at each frame.
    start(frameOf) {
      if (request !== null || gl.isContextLost()) return;
      canvas.classList.add('on');
      request = requestAnimationFrame((t) => frame(t, frameOf));
    },
    stop,
  };
}
