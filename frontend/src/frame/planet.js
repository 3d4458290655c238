// The planet: a WebGL picture of the top of a large planet, driven by the planet motion.
import { fitCanvas, frameUniforms, fullScreenProgram, FRAME_GLSL } from './gl.js';

const FRAGMENT = `
${FRAME_GLSL}
uniform float u_light;
uniform float u_warn;
uniform float u_time;

float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float noise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x),
             mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}

void main() {
  vec2 p = page();
  float k = u_scale;
  vec2 centre = planetCentre();
  float d = horizon(p);
  vec3 amber = vec3(0.94, 0.72, 0.36);
  vec3 sky = themed(vec3(0.02, 0.05, 0.14)) * (0.25 + u_light) * smoothstep(u_crest - 420.0 * k, u_crest, p.y);
  vec3 rimTint = mix(themed(vec3(0.35, 0.58, 1.0)), amber, u_warn);
  float glow = exp(-max(d, 0.0) / (38.0 * k)) * (0.35 + 1.1 * u_light);
  vec3 above = sky + rimTint * glow;

  float depth = max(-d, 0.0) / k;
  vec2 q = vec2((p.x - centre.x) / k / 180.0 + u_time * 0.012, depth / 26.0);
  float bands = 0.5 + 0.5 * sin(q.y * 3.1 + noise(q * vec2(1.0, 2.0)) * 4.0);
  float clouds = noise(q * 2.3 + vec2(u_time * 0.02, 0.0)) * 0.6 + bands * 0.4;
  float sun = exp(-depth / (60.0 + 260.0 * u_light)) * (0.3 + u_light);
  vec3 surface = themed(mix(vec3(0.02, 0.05, 0.12), vec3(0.18, 0.34, 0.74), clouds * sun + 0.04));
  vec3 below = surface + rimTint * exp(-depth / 6.0) * (0.5 + u_light);

  // A soft edge of about two pixels: the canvas is drawn below the screen's resolution.
  gl_FragColor = vec4(mix(above, below, smoothstep(1.5 * k, -1.5 * k, d)), 1.0);
}`;

export function createPlanet(canvas) {
  const gl = canvas.getContext('webgl', {
    alpha: false, antialias: false, powerPreference: 'low-power', preserveDrawingBuffer: false,
  });
  if (!gl) throw new Error('WebGL недоступен');
  let program = fullScreenProgram(gl, FRAGMENT);
  // What the picture on the canvas was drawn from: the same again would only cost a frame.
  let shown = null;
  return {
    gl,
    rebuild() {
      program = fullScreenProgram(gl, FRAGMENT);
      shown = null;
    },
    draw({ light, warn, time }, looks) {
      if (gl.isContextLost()) return;
      fitCanvas(canvas, 0.6 * Math.min(window.devicePixelRatio || 1, 1.5));
      const uniforms = { ...frameUniforms(canvas, looks), u_light: light, u_warn: warn, u_time: time };
      const key = JSON.stringify(uniforms);
      if (key === shown) return;
      program.draw(uniforms);
      shown = key;
    },
  };
}
