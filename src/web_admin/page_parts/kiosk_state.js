  // The kiosk script's timings, and the state all its parts share.
  const CONFIRM_TIMEOUT_MS = 15000;
  const STYLE_TIMEOUT_MS = 30000;
  const TICKET_TIMEOUT_MS = 30000;
  const FAST_RETURN_MS = 4000;
  const STREAM_RETRY_MS = 3000;
  const LOAD_RETRY_MS = 3000;
  const SETTINGS_PRESS_MS = 3000;
  const REPRINT_CLOSE_MS = 1200;
  const REPRINT_ERROR_MS = 10000;
  const CAPTURE_SIZE = 1024;

  const $ = (id) => document.getElementById(id);

  const State = {
    photoData: null,      // the capture as image data, for the screens
    photoBlob: null,      // the same capture as JPEG bytes, for the upload
    styles: [],
    stylesLoaded: false,  // the style list and the configuration have come
    chosen: new Set(),
    tab: 'all',
    tickets: [],
    resultUrl: '',
    resultShown: 0,       // counts the openings of the result screen
    pickedStyle: null,
    ticketNum: 0,
    ticketLabel: '',
    sessionUrl: '',
    multiStyle: false,
    styleCount: 1,
    multiStyleMode: false,
    deviceId: '',
    centralBase: '',
    zoom: 1,
    countdown: true,
    fast: true,
    stepTimer: null,
    stepTicker: null,
    fastTimer: null,
    countdownTimer: null,
  };
