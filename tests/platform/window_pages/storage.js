window.clientReady = true;
