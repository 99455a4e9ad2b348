import { answer } from './module.js';
window.moduleAnswer = answer;
