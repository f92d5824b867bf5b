// Fonts carried in the bundle (nothing is fetched at run time). Body text: Montserrat, all of
// its subsets. Headings: Google Sans in the scripts Montserrat also covers, plus Greek; other
// scripts in headings fall back to the system sans-serif, which keeps the bundle small.
import '@fontsource/montserrat/400.css';
import '@fontsource/montserrat/500.css';
import '@fontsource/montserrat/600.css';
import '@fontsource/montserrat/700.css';
import './heading-font.css';
