// Loopback listener for browser sign-in redirects.
