# miret-sim: filled in with the serial loader
