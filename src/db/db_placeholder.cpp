// Replaced as the store code lands.
